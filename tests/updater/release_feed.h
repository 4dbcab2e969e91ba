// A stand-in for the release feed: an in-process HTTP server on 127.0.0.1
// that serves a latest-release object and its assets the way GitHub does
// (the download address redirects to the file), plus builders for the
// release archives. Shared by the updater and update-command tests.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorix::testfeed {

struct Entry {
  std::string name;
  std::string content;
  bool directory = false;
};

inline std::string makeArchive(const std::vector<Entry>& entries, bool zip) {
  struct archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
  }
  std::vector<char> buf(1 << 20);
  size_t used = 0;
  if (archive_write_open_memory(a, buf.data(), buf.size(), &used) != ARCHIVE_OK) throw std::runtime_error("open");
  for (const Entry& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.directory ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(entry, e.directory ? 0755 : 0755);
    archive_entry_set_size(entry, e.directory ? 0 : static_cast<la_int64_t>(e.content.size()));
    archive_write_header(a, entry);
    if (!e.directory) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}
inline std::string makeTarGz(const std::vector<Entry>& entries) { return makeArchive(entries, false); }
inline std::string makeZip(const std::vector<Entry>& entries) { return makeArchive(entries, true); }

inline std::string sha256Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; i++) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

// The smallest header each platform's loader would take for an executable
// of that machine, followed by `payload`: enough for the updater's format
// check, and the payload tells builds apart.
inline std::string fakeExecutable(const std::string& os, const std::string& arch, const std::string& payload) {
  auto put = [](std::string* b, size_t at, uint32_t v, size_t width) {
    for (size_t i = 0; i < width; i++) (*b)[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  };
  std::string h;
  if (os == "linux") {
    h.assign(64, '\0');
    h.replace(0, 4, "\x7f" "ELF");
    h[4] = 2;  // 64-bit
    h[5] = 1;  // little-endian
    h[6] = 1;  // version
    put(&h, 16, 3, 2);  // ET_DYN
    put(&h, 18, arch == "arm64" ? 183 : 62, 2);
  } else if (os == "darwin") {
    h.assign(32, '\0');
    put(&h, 0, 0xfeedfacf, 4);
    put(&h, 4, arch == "arm64" ? 0x0100000c : 0x01000007, 4);
    put(&h, 12, 2, 4);  // MH_EXECUTE
  } else {
    h.assign(0x40 + 24, '\0');
    h.replace(0, 2, "MZ");
    put(&h, 0x3c, 0x40, 4);
    h.replace(0x40, 4, std::string("PE\0\0", 4));
    put(&h, 0x44, arch == "arm64" ? 0xaa64 : 0x8664, 2);
  }
  return h + payload;
}
inline std::string linuxBuild(const std::string& payload) { return fakeExecutable("linux", "amd64", payload); }

struct File {
  std::string name;
  std::string content;
  long long size = -1;  // announced size; -1 means the real one
  int status = 200;
  bool stall = false;   // send a few bytes, then nothing
};

class ReleaseFeed {
 public:
  ReleaseFeed() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("bind failed");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ReleaseFeed() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    server_.stop();
    thread_.join();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string releaseURL() const { return base() + "/repos/owner/quorix/releases/latest"; }

  // Publishes `tag` with the given assets as the latest release.
  void publish(const std::string& tag, const std::vector<File>& files) {
    nlohmann::json assets = nlohmann::json::array();
    std::lock_guard<std::mutex> lock(mu_);
    files_.clear();
    for (const File& f : files) {
      files_[f.name] = f;
      assets.push_back({{"name", f.name},
                        {"browser_download_url", base() + "/download/" + tag + "/" + f.name},
                        {"size", f.size >= 0 ? f.size : static_cast<long long>(f.content.size())},
                        {"content_type", "application/octet-stream"}});
    }
    release_status_ = 200;
    release_body_ = nlohmann::json{{"tag_name", tag},          {"name", "Release " + tag},
                                   {"draft", false},          {"prerelease", false},
                                   {"published_at", "2024-05-01T10:00:00Z"}, {"assets", assets},
                                   {"html_url", "ignored"}}
                        .dump();
  }
  // Answers the release request with this status and body instead.
  void failRelease(int status, const std::string& body) {
    std::lock_guard<std::mutex> lock(mu_);
    release_status_ = status;
    release_body_ = body;
  }

  int downloads() const {
    std::lock_guard<std::mutex> lock(mu_);
    return downloads_;
  }
  httplib::Headers lastReleaseHeaders() const {
    std::lock_guard<std::mutex> lock(mu_);
    return release_headers_;
  }

 private:
  void handle(const httplib::Request& req, httplib::Response& res) {
    std::unique_lock<std::mutex> lock(mu_);
    if (req.path == "/repos/owner/quorix/releases/latest") {
      release_headers_ = req.headers;
      res.status = release_status_;
      res.set_content(release_body_, "application/json");
      return;
    }
    const std::string dl = "/download/";
    if (req.path.rfind(dl, 0) == 0) {
      // Like the real feed: the asset address redirects to the stored file.
      res.set_redirect("/blob/" + req.path.substr(req.path.rfind('/') + 1));
      return;
    }
    auto it = files_.find(req.path.substr(req.path.rfind('/') + 1));
    if (req.path.rfind("/blob/", 0) != 0 || it == files_.end()) {
      res.status = 404;
      return;
    }
    downloads_++;
    File f = it->second;
    res.status = f.status;
    if (!f.stall) {
      res.set_content(f.content, "application/octet-stream");
      return;
    }
    res.set_content_provider(f.content.size(), "application/octet-stream",
                             [this, f](size_t, size_t, httplib::DataSink& sink) {
                               sink.write(f.content.data(), 4);
                               std::unique_lock<std::mutex> lock(mu_);
                               cv_.wait_for(lock, std::chrono::seconds(30), [this] { return released_; });
                               return false;
                             });
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;               // guarded by mu_
  std::map<std::string, File> files_;   // guarded by mu_
  int release_status_ = 404;            // guarded by mu_
  std::string release_body_;            // guarded by mu_
  httplib::Headers release_headers_;    // guarded by mu_
  int downloads_ = 0;                   // guarded by mu_
};

// The files of a normal release of `tag` for linux/amd64 whose executable
// holds `binary`, with a matching checksum list.
inline std::vector<File> linuxRelease(const std::string& version, const std::string& binary) {
  std::string name = "quorix_" + version + "_linux_amd64.tar.gz";
  std::string archive = makeTarGz({{"README.md", "readme"}, {"quorix", binary}});
  std::string other = makeTarGz({{"quorix", "darwin build"}});
  std::string sums = sha256Hex(other) + "  quorix_" + version + "_darwin_arm64.tar.gz\n" + sha256Hex(archive) + "  " +
                     name + "\n";
  return {{"quorix_" + version + "_darwin_arm64.tar.gz", other}, {name, archive}, {"checksums.txt", sums}};
}

}  // namespace quorix::testfeed
