// Reads the Windows resources back out of the cross-built executable
// (korvel_pe_fixture.exe, linked with manifest/korvel.rc) with a small PE
// reader, and checks the version information, the icon group and the
// side-by-side manifest. Skipped when no Windows build is present.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kIcon = 3;
constexpr std::uint32_t kGroupIcon = 14;
constexpr std::uint32_t kVersion = 16;
constexpr std::uint32_t kManifest = 24;

class PeFile {
 public:
  explicit PeFile(std::string bytes) : bytes_(std::move(bytes)) {}

  std::uint16_t u16(std::size_t at) const {
    check(at, 2);
    return static_cast<std::uint16_t>(byte(at) | byte(at + 1) << 8);
  }
  std::uint32_t u32(std::size_t at) const {
    return static_cast<std::uint32_t>(u16(at)) | static_cast<std::uint32_t>(u16(at + 2)) << 16;
  }
  std::string slice(std::size_t at, std::size_t size) const {
    check(at, size);
    return bytes_.substr(at, size);
  }

  // File offset of a relative virtual address, through the section table.
  std::size_t offset_of(std::uint32_t rva) const {
    const std::size_t pe = u32(0x3C);
    const std::size_t sections = pe + 24 + u16(pe + 20);
    for (std::size_t i = 0; i < u16(pe + 6); ++i) {
      const std::size_t s = sections + 40 * i;
      const std::uint32_t start = u32(s + 12);
      const std::uint32_t size = std::max(u32(s + 8), u32(s + 16));
      if (rva >= start && rva < start + size) return u32(s + 20) + (rva - start);
    }
    throw std::runtime_error("address outside every section");
  }

 private:
  std::uint32_t byte(std::size_t at) const { return static_cast<std::uint8_t>(bytes_[at]); }
  void check(std::size_t at, std::size_t size) const {
    if (at + size > bytes_.size()) throw std::runtime_error("read past the end of the file");
  }
  std::string bytes_;
};

struct Resource {
  std::uint32_t language;
  std::string data;
};

// Every resource with a numeric type and id: (type, id) -> language and data.
std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<Resource>> read_resources(
    const PeFile& pe) {
  const std::size_t header = pe.u32(0x3C);
  if (pe.slice(header, 4) != std::string("PE\0\0", 4)) throw std::runtime_error("not a PE file");
  const std::size_t optional = header + 24;
  if (pe.u16(optional) != 0x20B) throw std::runtime_error("not PE32+");
  const std::uint32_t root_rva = pe.u32(optional + 112 + 2 * 8);  // data directory 2
  const std::size_t root = pe.offset_of(root_rva);

  auto entries = [&](std::size_t directory) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> list;
    const std::size_t count = pe.u16(directory + 12) + pe.u16(directory + 14);
    for (std::size_t i = 0; i < count; ++i) {
      list.emplace_back(pe.u32(directory + 16 + 8 * i), pe.u32(directory + 20 + 8 * i));
    }
    return list;
  };
  constexpr std::uint32_t kSubdirectory = 0x80000000u;
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<Resource>> resources;
  for (auto [type, types_at] : entries(root)) {
    if ((type & kSubdirectory) != 0 || (types_at & kSubdirectory) == 0) continue;
    for (auto [id, ids_at] : entries(root + (types_at & ~kSubdirectory))) {
      if ((id & kSubdirectory) != 0 || (ids_at & kSubdirectory) == 0) continue;
      for (auto [language, leaf_at] : entries(root + (ids_at & ~kSubdirectory))) {
        const std::size_t leaf = root + leaf_at;
        const std::string data = pe.slice(pe.offset_of(pe.u32(leaf)), pe.u32(leaf + 4));
        resources[{type, id}].push_back({language, data});
      }
    }
  }
  return resources;
}

std::uint16_t u16_of(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes.at(at)) |
                                    static_cast<std::uint8_t>(bytes.at(at + 1)) << 8);
}

std::uint32_t u32_of(const std::string& bytes, std::size_t at) {
  return u16_of(bytes, at) | static_cast<std::uint32_t>(u16_of(bytes, at + 2)) << 16;
}

// UTF-16LE text up to its NUL, as ASCII (every text checked here is ASCII).
std::string text_at(const std::string& bytes, std::size_t at, std::size_t* end = nullptr) {
  std::string text;
  for (; u16_of(bytes, at) != 0; at += 2) text += static_cast<char>(u16_of(bytes, at));
  if (end != nullptr) *end = at + 2;
  return text;
}

std::size_t align4(std::size_t at) { return (at + 3) & ~std::size_t{3}; }

// One block of a VERSIONINFO resource: length, value length, type, key,
// value, and child blocks, each starting on a 32-bit boundary.
struct VersionBlock {
  std::string key;
  std::string value;  // raw bytes
  bool text = false;
  std::vector<VersionBlock> children;
};

VersionBlock read_block(const std::string& bytes, std::size_t at) {
  VersionBlock block;
  const std::size_t end = at + u16_of(bytes, at);
  const std::size_t value_length = u16_of(bytes, at + 2);
  block.text = u16_of(bytes, at + 4) == 1;
  std::size_t after_key = 0;
  block.key = text_at(bytes, at + 6, &after_key);
  std::size_t value_at = align4(after_key);
  // A text value's length counts 16-bit characters, a binary one bytes.
  const std::size_t value_bytes = block.text ? value_length * 2 : value_length;
  block.value = bytes.substr(value_at, std::min(value_bytes, end - std::min(end, value_at)));
  for (std::size_t child = align4(value_at + value_bytes); child < end;) {
    const std::size_t length = u16_of(bytes, child);
    if (length == 0) break;
    block.children.push_back(read_block(bytes, child));
    child = align4(child + length);
  }
  return block;
}

class PeResources : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path exe = KORVEL_PE_FIXTURE;
    if (!fs::exists(exe)) GTEST_SKIP() << "no Windows build at " << exe;
    std::ifstream in(exe, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    resources_ = read_resources(PeFile(content.str()));
  }

  const Resource& only(std::uint32_t type, std::uint32_t id) {
    auto found = resources_.find({type, id});
    if (found == resources_.end() || found->second.size() != 1) {
      throw std::runtime_error("expected exactly one resource of type " + std::to_string(type) +
                               " and id " + std::to_string(id));
    }
    return found->second.front();
  }

  std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<Resource>> resources_;
};

TEST_F(PeResources, VersionInformation) {
  const Resource& version = only(kVersion, 1);
  EXPECT_EQ(version.language, 0u);
  const VersionBlock root = read_block(version.data, 0);
  EXPECT_EQ(root.key, "VS_VERSION_INFO");
  ASSERT_EQ(root.value.size(), 52u);
  EXPECT_EQ(u32_of(root.value, 0), 0xFEEF04BDu);
  EXPECT_EQ(u32_of(root.value, 8), 0x00000001u);   // file version 0.1
  EXPECT_EQ(u32_of(root.value, 12), 0x00000000u);  // .0.0
  EXPECT_EQ(u32_of(root.value, 16), 0x00000001u);  // product version 0.1
  EXPECT_EQ(u32_of(root.value, 20), 0x00000000u);  // .0.0

  std::map<std::string, std::string> strings;
  std::vector<std::string> tables;
  std::optional<std::uint32_t> translation;
  for (const auto& child : root.children) {
    if (child.key == "StringFileInfo") {
      for (const auto& table : child.children) {
        tables.push_back(table.key);
        for (const auto& entry : table.children) {
          strings[entry.key] = entry.value.empty() ? "" : text_at(entry.value + '\0' + '\0', 0);
        }
      }
    } else if (child.key == "VarFileInfo") {
      for (const auto& var : child.children) {
        if (var.key == "Translation" && var.value.size() == 4) translation = u32_of(var.value, 0);
      }
    }
  }
  EXPECT_EQ(tables, std::vector<std::string>{"000004b0"});
  const std::map<std::string, std::string> expected = {
      {"CompanyName", "korvel"}, {"FileDescription", "Korvel"}, {"FileVersion", "0.1.0"},
      {"ProductName", "Korvel"}, {"ProductVersion", "0.1.0"},
  };
  EXPECT_EQ(strings, expected);
  // Language 0x0000 in the low word, code page 1200 in the high word.
  EXPECT_EQ(translation, 1200u << 16);
}

TEST_F(PeResources, IconGroupHoldsSixPngImagesInOrder) {
  const Resource& group = only(kGroupIcon, 32512);
  const std::string& dir = group.data;
  ASSERT_GE(dir.size(), 6u);
  EXPECT_EQ(u16_of(dir, 0), 0);
  EXPECT_EQ(u16_of(dir, 2), 1);  // icons, not cursors
  ASSERT_EQ(u16_of(dir, 4), 6);
  const int sizes[] = {32, 16, 24, 48, 64, 256};
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE("image " + std::to_string(i));
    const std::size_t entry = 6 + 14 * i;
    const int width = static_cast<std::uint8_t>(dir.at(entry));
    const int height = static_cast<std::uint8_t>(dir.at(entry + 1));
    // A size of 256 is written as 0.
    EXPECT_EQ(width == 0 ? 256 : width, sizes[i]);
    EXPECT_EQ(height == 0 ? 256 : height, sizes[i]);
    EXPECT_EQ(u16_of(dir, entry + 6), 32);  // bits per pixel
    const Resource& image = only(kIcon, u16_of(dir, entry + 12));
    EXPECT_EQ(image.data.size(), u32_of(dir, entry + 8));
    ASSERT_GE(image.data.size(), 24u);
    EXPECT_EQ(image.data.substr(0, 8), "\x89PNG\r\n\x1a\n");
    auto big_endian = [&](std::size_t at) {
      std::uint32_t v = 0;
      for (std::size_t k = 0; k < 4; ++k)
        v = v << 8 | static_cast<std::uint8_t>(image.data[at + k]);
      return v;
    };
    EXPECT_EQ(big_endian(16), static_cast<std::uint32_t>(sizes[i]));  // IHDR width
    EXPECT_EQ(big_endian(20), static_cast<std::uint32_t>(sizes[i]));  // IHDR height
  }
}

TEST_F(PeResources, ManifestSelectsCommonControlsSix) {
  const std::string& manifest = only(kManifest, 1).data;
  for (const char* needle : {R"(name="Microsoft.Windows.Common-Controls")", R"(version="6.0.0.0")",
                             R"(type="win32")", R"(processorArchitecture="*")", R"(language="*")",
                             R"(publicKeyToken="6595b64144ccf1df")", "<dependentAssembly>"}) {
    EXPECT_NE(manifest.find(needle), std::string::npos) << needle;
  }
}

}  // namespace
