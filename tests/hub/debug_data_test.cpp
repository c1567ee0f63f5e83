// A node's raw frame files as the listing shows them, over a frame folder in a temporary
// directory: order, folders left out, serials that name no folder, and an unreadable one.
#include "hub/debug_data.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "gavel/gavel.h"

namespace hub {
namespace {

namespace fs = std::filesystem;

class DebugDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "hub-debug-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  void File(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "- frame\n";
  }
  std::string List(std::string_view serial) {
    return platform::WriteJson(debugData(dir_, "http://self:1", serial));
  }
  fs::path dir_;
};

TEST_F(DebugDataTest, NewestDayFirstFilesOnly) {
  const fs::path node = dir_ / "AB-1234-00001";
  for (const char* day : {"20240623.log", "20240624.log", "20240622.log"}) File(node / day);
  fs::create_directories(node / "20249999.log");
  File(dir_ / "AB-1234-00002" / "20240101.log");
  const std::string url = "http://self:1/fdl/wbl2c/AB-1234-00001/";
  EXPECT_EQ(List("AB-1234-00001"),
            R"([{"name":"20240624.log","url":")" + url + R"(20240624.log"},)" +
                R"({"name":"20240623.log","url":")" + url + R"(20240623.log"},)" +
                R"({"name":"20240622.log","url":")" + url + R"(20240622.log"}])");
}

TEST_F(DebugDataTest, SerialsThatNameNoFolder) {
  // A serial that climbs back into the folder would list this file.
  File(dir_ / "x.log");
  for (const std::string& serial :
       {std::string("AB-1234-00009"), std::string("."), std::string(".."), std::string("../"),
        "../" + dir_.filename().string(), std::string("a/b"), std::string("a\0b", 3)})
    EXPECT_EQ(List(serial), "[]") << serial;
}

TEST_F(DebugDataTest, AFileInPlaceOfTheFolderRaises) {
  File(dir_ / "AB-1234-00003");
  EXPECT_THROW(List("AB-1234-00003"), gavel::Failure);
}

}  // namespace
}  // namespace hub
