// The compiled parts of Asio and Beast (separate compilation mode), once for the program.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
