// The embedded page: which asset answers a request, and that the stored bytes give back the page's files.

#include "glintrove/app/shell/asset_store.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "glintrove/app/shell/asset_pack.h"

namespace glintrove::app::shell {
namespace {

// A table built the way the build builds it: each file compressed, its MIME type taken from its name.
class AssetTable {
 public:
  // Compression reads the stored copy, because `content` has been moved from by then. If it fails,
  // the test is marked as failed and goes on with empty packed bytes.
  void add(std::string path, std::string content) {
    files_.push_back({std::move(path), std::move(content), {}});
    auto packed = brotli_compress(files_.back().content);
    EXPECT_TRUE(packed.has_value());
    files_.back().packed = packed.value_or("");
  }
  // The spans in the result point into the strings held by this table. The table has to outlive
  // them, and calling add() afterwards may move those strings and leave the spans dangling.
  [[nodiscard]] std::vector<EmbeddedAsset> assets() const {
    std::vector<EmbeddedAsset> out;
    for (const auto& file : files_) {
      // The last value is the size before compression, which decompress_asset checks against what
      // it unpacks.
      out.push_back({file.path, mime_type_for(file.path),
                     std::span(reinterpret_cast<const unsigned char*>(file.packed.data()), file.packed.size()),
                     file.content.size()});
    }
    return out;
  }

 private:
  struct File {
    std::string path, content, packed;
  };
  std::vector<File> files_;
};

// Produces 5000 nearly equal lines, for example "export const value3 = 21;", so that compression
// has a clear effect that a test can measure.
std::string big_script() {
  std::string script;
  for (int i = 0; i < 5000; ++i)
    script += "export const value" + std::to_string(i) + " = " + std::to_string(i * 7) + ";\n";
  return script;
}

TEST(AssetStoreTest, RequestsFindTheirFileTheIndexForRoutesAndNothingForMissingFiles) {
  AssetTable table;
  table.add("/index.html", "<!doctype html><div id=root></div>");
  table.add("/assets/index-ChsQ_urP.js", big_script());
  table.add("/assets/index-DNxrtlrW.css", "body{margin:0}");
  table.add("/assets/opener.v2/chunk", "no extension, but a real file");
  const auto assets = table.assets();

  struct Case {
    const char* request;
    const char* answered_by;  // nullptr: 404
  };
  // An exact path wins first, which is why the file `chunk` is found although it has no extension.
  // Otherwise the last segment decides: without a dot it is taken for a route of the page and gets
  // the index, with a dot it is taken for a missing file and gets nothing. So /runs.v2/report is a
  // route, while /favicon.ico is not.
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/assets/index-ChsQ_urP.js", "/assets/index-ChsQ_urP.js"},
      {"/assets/index-DNxrtlrW.css", "/assets/index-DNxrtlrW.css"},
      {"/assets/opener.v2/chunk", "/assets/opener.v2/chunk"},
      {"/settings", "/index.html"},           // a route of the page
      {"/runs/job-1/report", "/index.html"},  // deeper routes too
      {"/runs.v2/report", "/index.html"},     // a dot in a folder is not an extension
      {"/assets/index-old.js", nullptr},      // a script that is not there must not come back as HTML
      {"/favicon.ico", nullptr},
      {"/assets/index-ChsQ_urP.js.map", nullptr},
      {"/ASSETS/index-ChsQ_urP.js", nullptr},  // paths are exact
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const EmbeddedAsset* found = find_asset(assets, c.request);
    if (c.answered_by == nullptr) {
      EXPECT_EQ(found, nullptr);
    } else {
      // Stops here when nothing was found, since the next line reads through the pointer.
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->path, c.answered_by);
    }
  }
}

TEST(AssetStoreTest, StoredBytesGiveBackEachFileWithItsType) {
  AssetTable table;
  const std::string script = big_script();
  table.add("/index.html", "<!doctype html>");
  table.add("/assets/index-ChsQ_urP.js", script);
  table.add("/empty.txt", "");
  const auto assets = table.assets();

  const EmbeddedAsset* js = find_asset(assets, "/assets/index-ChsQ_urP.js");
  ASSERT_NE(js, nullptr);
  // A quarter is a loose bound: it fails if the bytes were stored uncompressed, without depending
  // on the exact ratio.
  EXPECT_LT(js->brotli.size(), script.size() / 4);  // really compressed
  EXPECT_EQ(js->mime_type, "text/javascript; charset=utf-8");
  EXPECT_EQ(decompress_asset(*js).value_or("<failed>"), script);
  // An empty file is a valid result and must not look like a failure. The fallback text keeps the
  // two apart, as an empty fallback would hide an error here.
  EXPECT_EQ(decompress_asset(*find_asset(assets, "/empty.txt")).value_or("<failed>"), "");
  EXPECT_EQ(find_asset(assets, "/")->mime_type, "text/html; charset=utf-8");
}

TEST(AssetStoreTest, DamagedOrMisrecordedBytesFailInsteadOfServingGarbage) {
  AssetTable table;
  table.add("/index.html", "<!doctype html><title>page</title>");
  auto assets = table.assets();

  EmbeddedAsset wrong_size = assets[0];
  // The recorded size is first one too large, then, after taking off 2, one too small. Both must
  // fail, so a check in one direction would not be enough.
  wrong_size.original_size += 1;
  EXPECT_FALSE(decompress_asset(wrong_size).has_value());
  wrong_size.original_size -= 2;
  EXPECT_FALSE(decompress_asset(wrong_size).has_value());

  // The vector has to stay alive as long as `cut`, whose span points into it. Half of a compressed
  // stream has no proper end, so unpacking cannot finish.
  const std::vector<unsigned char> truncated(assets[0].brotli.begin(),
                                             assets[0].brotli.begin() + assets[0].brotli.size() / 2);
  EmbeddedAsset cut = assets[0];
  cut.brotli = truncated;
  const auto result = decompress_asset(cut);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "the embedded copy of /index.html is damaged");
}

// The fallback for routes needs /index.html in the table. Without it the answer is a null pointer
// and not some other file, while exact paths still work.
TEST(AssetStoreTest, WithoutAnIndexNothingFallsBack) {
  AssetTable table;
  table.add("/assets/a.js", "1");
  const auto assets = table.assets();
  EXPECT_EQ(find_asset(assets, "/"), nullptr);
  EXPECT_EQ(find_asset(assets, "/route"), nullptr);
  EXPECT_NE(find_asset(assets, "/assets/a.js"), nullptr);
}

TEST(AssetStoreTest, MimeTypesByExtension) {
  // The extension is what follows the last dot of the last segment: index-x.js.map is JSON and not
  // a script, and the dot in /data.v1/blob does not count. Its case is ignored here, although the
  // lookup of paths is exact. Unknown or missing extensions get the general binary type.
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-x.js", "text/javascript; charset=utf-8"},
      {"/assets/INDEX-X.JS", "text/javascript; charset=utf-8"},
      {"/assets/worker.mjs", "text/javascript; charset=utf-8"},
      {"/assets/index-x.css", "text/css; charset=utf-8"},
      {"/assets/logo.svg", "image/svg+xml"},
      {"/assets/photo.jpg", "image/jpeg"},
      {"/assets/font.woff2", "font/woff2"},
      {"/assets/index-x.js.map", "application/json"},
      {"/assets/module.wasm", "application/wasm"},
      {"/LICENSE", "application/octet-stream"},
      {"/data.v1/blob", "application/octet-stream"},
      {"/archive.xyz", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(mime_type_for(path), type);
  }
}

}  // namespace
}  // namespace glintrove::app::shell
