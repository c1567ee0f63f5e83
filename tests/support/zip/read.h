// Reads a ZIP archive back for tests: every member with its bytes (through libzip, which
// checks the archive's consistency on open) and what its headers say of it (read from the raw
// bytes: the DOS time and date of the local header and of the central directory, the extra
// fields' lengths). Header-only; the test target links libzip (PkgConfig::LIBZIP).
#pragma once

#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace support {

struct ZipMember {
  std::string name;
  std::string data;
  std::uint16_t method = 0;  // ZIP_CM_DEFLATE, ZIP_CM_STORE, ...
  // Time and date words, local header and central directory.
  std::uint16_t localTime = 0, localDate = 0, centralTime = 0, centralDate = 0;
  std::uint16_t localExtra = 0, centralExtra = 0;  // extra-field lengths
};

// The members in the central directory's order. Throws std::runtime_error for an archive that
// does not read.
inline std::vector<ZipMember> ReadZip(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto u16 = [&](std::size_t at) {
    if (at + 2 > raw.size()) throw std::runtime_error("zip: short file");
    return static_cast<std::uint16_t>(static_cast<unsigned char>(raw[at]) |
                                      static_cast<unsigned char>(raw[at + 1]) << 8);
  };
  const auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(u16(at)) | static_cast<std::uint32_t>(u16(at + 2)) << 16;
  };
  if (raw.size() < 22 || u32(raw.size() - 22) != 0x06054b50)
    throw std::runtime_error("zip: no end record");
  std::vector<ZipMember> members(u16(raw.size() - 22 + 10));
  std::size_t p = u32(raw.size() - 22 + 16);
  for (ZipMember& m : members) {
    if (u32(p) != 0x02014b50) throw std::runtime_error("zip: bad central directory");
    m.method = u16(p + 10);
    m.centralTime = u16(p + 12);
    m.centralDate = u16(p + 14);
    m.centralExtra = u16(p + 30);
    const std::size_t local = u32(p + 42);
    if (u32(local) != 0x04034b50) throw std::runtime_error("zip: bad local header");
    m.localTime = u16(local + 10);
    m.localDate = u16(local + 12);
    m.localExtra = u16(local + 28);
    p += 46u + u16(p + 28) + m.centralExtra + u16(p + 32);
  }

  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (z == nullptr) throw std::runtime_error("zip: open failed, code " + std::to_string(err));
  const auto fail = [&](const std::string& what) {
    const std::string why = zip_strerror(z);
    zip_discard(z);
    throw std::runtime_error("zip: " + what + ": " + why);
  };
  if (zip_get_num_entries(z, 0) != static_cast<zip_int64_t>(members.size())) fail("entries");
  for (std::size_t i = 0; i < members.size(); ++i) {
    zip_stat_t st;
    if (zip_stat_index(z, i, 0, &st) != 0) fail("stat");
    members[i].name = st.name;
    zip_file_t* f = zip_fopen_index(z, i, 0);
    if (f == nullptr) fail("open member");
    members[i].data.resize(st.size);
    const zip_int64_t got = zip_fread(f, members[i].data.data(), st.size);
    zip_fclose(f);
    if (got != static_cast<zip_int64_t>(st.size)) fail("read member");
  }
  zip_discard(z);
  return members;
}

}  // namespace support
