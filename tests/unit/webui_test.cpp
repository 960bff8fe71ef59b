// The fleet view as the build embedded it: every file of src/korvane/web,
// byte for byte, with its media type and a tag of its own; and how an
// If-None-Match list is read.
#include "korvane/webui.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// The source folder of the view, found from this file's own place.
fs::path webSourceDir() { return fs::path(__FILE__).parent_path().parent_path().parent_path() / "src/korvane/web"; }

// Binary mode keeps line endings as they are on disk, which the byte-for-byte comparison needs. A
// file that can't be opened yields an empty string, not an error.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(WebFiles, EveryFileOfTheFolderIsEmbeddedByteForByte) {
  const fs::path dir = webSourceDir();
  // Stops here if the source tree isn't where the compiled-in path points, since
  // directory_iterator would throw on a missing folder.
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  std::set<std::string> onDisk;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    const std::string name = e.path().filename().string();
    if (name.starts_with(".") || name.ends_with("~")) continue;  // an editor's
    onDisk.insert(name);
    const korvane::WebFile* f = korvane::findWebFile(name);
    // Must be an ASSERT, because the next line dereferences f.
    ASSERT_NE(f, nullptr) << name;
    EXPECT_EQ(f->body, readAll(e.path())) << name;
  }
  // The loop above proves only that files on disk are embedded. Comparing the sets also catches an
  // embedded file that is gone from the folder.
  std::set<std::string> embedded;
  for (const korvane::WebFile& f : korvane::webFiles()) embedded.insert(std::string(f.name));
  EXPECT_EQ(embedded, onDisk);
  EXPECT_TRUE(onDisk.contains("index.html"));
}

TEST(WebFiles, TypesFollowTheKindAndTagsDifferPerContent) {
  const std::pair<std::string, std::string> types[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
  };
  std::set<std::string_view> tags;
  size_t total = 0;
  for (const korvane::WebFile& f : korvane::webFiles()) {
    SCOPED_TRACE(std::string(f.name));
    // Stays false for an extension without a row in types, so a new kind of file fails until its
    // media type is added there.
    bool typed = false;
    for (const auto& [ext, type] : types) {
      if (f.name.ends_with(ext)) {
        EXPECT_EQ(f.contentType, type);
        typed = true;
      }
    }
    EXPECT_TRUE(typed);
    // 34 is two quotes around 32 hex digits. front() and back() below need a non-empty tag.
    ASSERT_EQ(f.etag.size(), 34u);
    EXPECT_EQ(f.etag.front(), '"');
    EXPECT_EQ(f.etag.back(), '"');
    // The search starts past the opening quote, so the first non-hex character must be the closing
    // quote at index 33. An upper-case digit would stop it earlier.
    EXPECT_EQ(f.etag.find_first_not_of("0123456789abcdef", 1), 33u);
    tags.insert(f.etag);
    total += f.body.size();
  }
  // The set drops duplicates, so two files sharing a tag make it smaller than the file list.
  EXPECT_EQ(tags.size(), korvane::webFiles().size());
  // The page's own files stay within their budget.
  EXPECT_LE(total, 200u * 1024);
}

TEST(WebFiles, IfNoneMatchLists) {
  const std::string_view tag = "\"0123456789abcdef0123456789abcdef\"";
  struct Row {
    std::string_view list;
    bool hits;
  };
  // A weak W/ prefix still matches, and blanks or tabs around entries are ignored. The row with 31
  // digits shows that a mere prefix of the tag is no match.
  const Row rows[] = {
      {"\"0123456789abcdef0123456789abcdef\"", true},
      {"W/\"0123456789abcdef0123456789abcdef\"", true},
      {" \"x\" ,\t\"0123456789abcdef0123456789abcdef\" ", true},
      {"*", true},
      {" * ", true},
      {"\"x\", *", false},  // "*" counts only alone
      {"", false},
      {",,", false},
      {"\"0123456789abcdef0123456789abcde\"", false},
      {"0123456789abcdef0123456789abcdef", false},  // unquoted
  };
  for (const Row& r : rows) EXPECT_EQ(korvane::ifNoneMatchHits(r.list, tag), r.hits) << r.list;
}

TEST(WebFiles, UnknownNamesFindNothing) {
  // Lookup is by exact, case-sensitive name, with no path resolution.
  for (std::string_view name : {"", "missing.js", "INDEX.HTML", "../index.html", "index.html/"}) {
    EXPECT_EQ(korvane::findWebFile(name), nullptr) << name;
  }
}

}  // namespace
