// The event relay: live events between the server and WebSocket clients listening on named
// channels (gateways on the gateway channel, client applications on their owner channel).
//
// The relay keeps the subscription table, hands each event as one text message to the
// listeners of its channel, consults one filter installed by its owner, and sweeps dead
// connections out with a keep-alive ping once per interval (60 s). It knows nothing of
// handshakes, tokens or channel names; the connections sit behind `Connection`, which the
// WebSocket endpoint implements.
//
// Thread-safety: every method is safe for concurrent use. Subscribe, SetFilter, Init and the
// sweep take the write lock; Publish and Channels the read lock. Publish holds it only to
// take the filter and the channel's list of listeners, which is never changed once a
// publish may hold it (a change while one does makes a new list): the filter (which may
// write files and wait for the database) and the writes run without the lock, so a
// subscription or a sweep never waits for a publish's filter or its writes. The filter may run in
// several threads at once and must be safe for concurrent use; an event published during a
// SetFilter may still see the filter before it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "platform/clock/clock.h"
#include "platform/task/periodic.h"

namespace nimbus {

// One relayed event. Its JSON form is compact, members in this order.
struct Event {
  platform::Json Data;    // "data": an object of any values; null when absent
  std::string Chan;       // "chan": an event without a channel is never relayed
  std::string Subj;       // "subj": "network", "node", "ping", ...
  std::string Net;        // "net": the network the event concerns, or ""
  std::int64_t Time = 0;  // "time": milliseconds since the epoch, set by Publish
};

// {"data":...,"chan":...,"subj":...,"net":...,"time":...}; the members of an object Data are
// written in byte order of their keys.
std::string EncodeEvent(const Event& event);
// The keep-alive message for the connection at remote:
// {"chan":"","subj":"ping","net":"","data":{"conn":remote},"time":time}.
std::string EncodePing(std::string_view remote, std::int64_t time);

// A message as the relay hands it out: shared by every listener it goes to.
using Frame = std::shared_ptr<const std::string>;

// A subscribed connection, as the relay needs it. Identity is the object's address.
//
// Contract for implementers (the relay calls these from any thread, possibly under its lock):
// - Write sends the frame as one unfragmented text message (FIN set, opcode 1, unmasked)
//   and must never wait for the peer: it queues the frame (messages of concurrent calls
//   never interleave) and returns at once. The queue is bounded; when a frame would pass
//   the bound the connection closes itself and refuses the frame and every later one.
//   Returns false when the frame was refused (closed, over the bound), true when queued.
// - Close starts closing the connection and returns at once; calling it again is harmless.
// - RemoteAddr is the peer's address as the connection reports it ("host:port").
class Connection {
 public:
  virtual ~Connection() = default;
  virtual std::string RemoteAddr() const = 0;
  virtual bool Write(Frame frame) = 0;
  virtual void Close() = 0;
};

// Decides whether to relay an event; it may rewrite any field, the channel included.
using EventFilter = std::function<bool(Event&)>;

class Dispatcher {
 public:
  static constexpr std::chrono::seconds kPingInterval{60};
  // The clock of event times and pings (the default is the system clock), and the wait
  // between keep-alive sweeps.
  struct Options {
    const platform::Clock* now = nullptr;
    std::chrono::milliseconds ping_interval = kPingInterval;
  };

  // An empty relay with no filter (every event with a channel passes); its keep-alive task
  // is built stopped.
  Dispatcher();
  explicit Dispatcher(Options options);
  // Stops and joins the keep-alive task.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Installs filter (none: pass everything); the table stays as it is.
  void Init(EventFilter filter);
  // Replaces the filter (the WebSocket endpoint installs its own this way).
  void SetFilter(EventFilter filter);

  // Appends conn to the list of each named channel (creating the list of a new channel).
  // Nothing checks for a connection that is already listed.
  void Subscribe(std::shared_ptr<Connection> conn, const std::vector<std::string>& channels);

  // Relays event: an empty channel stops here; otherwise the time is stamped, the filter
  // may rewrite or drop it, and the encoded event is written to every connection of the
  // (possibly new) channel except sender (by identity; null: none), in subscription order,
  // as the channel's list stood once the filter had run. Refused writes are ignored; the
  // sweep drops those connections. A failure raised by the filter passes on.
  void Publish(const Connection* sender, Event event);
  // The same event built from its fields; the relay's clock stamps it.
  void Publish(const Connection* sender, platform::Json data, std::string chan, std::string subj,
               std::string net);

  // A snapshot: each channel's remote addresses, in subscription order.
  std::map<std::string, std::vector<std::string>> Channels() const;

  // The keep-alive task "relay-ping": a Sweep every interval, the first one interval after
  // its start; a sweep that dropped connections gives the allocator's free pages back to the
  // system. The relay owns it; whoever starts it stops it (the service's task list), and
  // the destructor does in any case.
  platform::PeriodicTask& Pinger() { return pinger_; }
  // The wait between sweeps: every connection is written to at least this often.
  std::chrono::milliseconds PingInterval() const { return ping_interval_; }

  // One keep-alive sweep (the task runs it after every wait): each distinct connection gets
  // one ping carrying its own address and the sweep's one clock reading; a connection whose
  // ping is refused is closed once and dropped from every channel, and a channel left empty
  // is removed. Returns the number of connections dropped.
  std::size_t Sweep();

 private:
  std::int64_t Now() const;

  const platform::Clock& clock_;
  const std::chrono::milliseconds ping_interval_;
  using Listeners = std::vector<std::shared_ptr<Connection>>;

  mutable std::shared_mutex mu_;               // guards filter_ and conns_
  std::shared_ptr<const EventFilter> filter_;  // null: none
  // A list is changed in place only while no publish holds it (see Subscribe).
  std::map<std::string, std::shared_ptr<Listeners>> conns_;
  platform::PeriodicTask pinger_;  // last: stopped before the members it reads go
};

}  // namespace nimbus
