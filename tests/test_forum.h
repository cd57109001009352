// The tests' forum: a real HTTP server (tests/forum_server.py) on an ephemeral
// loopback port, with HTTPS ports for a set of test certificates, plus a fresh
// temporary working directory for the crawl to write into. Used by the crawl
// tests, the window tests and the benchmarks.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "sorvelshe/sorvelshe.h"

extern char** environ;

namespace sorveltest {

// A fresh directory under the system's temporary directory, removed with all it holds.
class TemporaryDirectory {
 public:
  TemporaryDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "sorvel-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
      throw std::runtime_error("cannot make a temporary directory");
    }
    path_ = pattern;
  }
  ~TemporaryDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Makes a directory the working directory for as long as it lives.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::filesystem::path& path)
      : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(path);
  }
  ~WorkingDirectory() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
  }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  std::filesystem::path previous_;
};

// What the forum answers on one path.
struct Response {
  std::string body = {};
  std::vector<std::pair<std::string, std::string>> headers = {};
  int status = 200;
  long long generated = -1;  // >= 0: a body of this many bytes, byte i being i % 251
  // "", "reset", "short", "stall", "close", "trickle" or "drop-reused" (see forum_server.py);
  // over HTTP/2, "reset" cuts the body with RST_STREAM(NO_ERROR)
  std::string fault = {};
  bool gzip = false;  // sent gzip-compressed
  int stallSeconds = 30;
  long long padding = 0;  // bytes of filler markup before the body
  // Bytes sent later on the same connection, unasked: once a request for
  // `unsolicitedWhen` comes, on any connection, and before it is answered.
  std::string unsolicited = {};
  std::string unsolicitedWhen = {};
  bool noLength = false;  // no Content-Length: the connection's end (or the stream's) ends the body
  bool closeNotify = false;  // over TLS, the connection ends with the server's close_notify
  // When not empty, sent instead of all the above, exactly: one write, and so
  // one TLS record, each.
  std::vector<std::string> records = {};
  int recordPauseMs = 0;  // a pause before each record but the first, so that each is a read
};

// One request the forum received.
struct Request {
  int port;
  int clientPort;  // tells the client's connections apart
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;

  // Whether a header of this name was sent, case aside.
  bool has(std::string_view name) const { return find(name) != nullptr; }
  // The value of a header, or "" when it was not sent.
  std::string header(std::string_view name) const {
    const auto* found = find(name);
    return found ? found->second : std::string();
  }

 private:
  const std::pair<std::string, std::string>* find(std::string_view name) const {
    for (const auto& header : headers) {
      if (std::equal(header.first.begin(), header.first.end(), name.begin(), name.end(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        return &header;
      }
    }
    return nullptr;
  }
};

// The byte at `index` of a generated body.
inline char generatedByte(long long index) {
  return static_cast<char>(index % 251);
}

class TestForum {
 public:
  explicit TestForum(bool withTls = false) {
    const std::string routes = (directory_.path() / "routes.json").string();
    const std::string log = (directory_.path() / "requests.jsonl").string();
    const std::string certificates = (directory_.path() / "certificates").string();
    publish();
    int output[2];
    if (::pipe(output) != 0) {
      throw std::runtime_error("cannot make a pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, output[0]);
    std::vector<std::string> arguments{SORVEL_TEST_PYTHON, SORVEL_TEST_SERVER, routes, log};
    if (withTls) {
      arguments.insert(arguments.end(), {"--tls", certificates});
    }
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
      argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&server_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    if (spawned != 0) {
      ::close(output[0]);
      throw std::runtime_error("cannot start the test forum");
    }
    std::string ready;
    char c;
    while (::read(output[0], &c, 1) == 1 && c != '\n') {
      ready += c;
    }
    ::close(output[0]);
    const QJsonObject ports = QJsonDocument::fromJson(QByteArray::fromStdString(ready)).object();
    port_ = ports["http"].toInt();
    const QJsonObject tls = ports["tls"].toObject();
    for (auto it = tls.begin(); it != tls.end(); ++it) {
      tlsPorts_[it.key().toStdString()] = it.value().toInt();
    }
    if (port_ == 0) {
      stop();
      throw std::runtime_error("the test forum did not start");
    }
    certificateAuthorities_ = certificates + "/ca.pem";
  }
  ~TestForum() { stop(); }
  TestForum(const TestForum&) = delete;
  TestForum& operator=(const TestForum&) = delete;

  int port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string address(std::string_view path) const {
    return "http://" + host() + std::string(path);
  }
  // An https address on the port whose certificate is `certificate` (good, expired, wronghost,
  // untrusted), or on the HTTP/2 port ("h2", whose certificate is good).
  std::string tlsAddress(const std::string& certificate, std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(tlsPorts_.at(certificate)) + std::string(path);
  }

  // Crawl settings for this forum: list pages first to last, time-outs short
  // enough for a test yet long enough for a loaded machine.
  sorvelshe::Settings settings(int firstListPage, int lastListPage) const {
    sorvelshe::Settings settings;
    settings.forumHost = host();
    settings.firstListPage = firstListPage;
    settings.listPageEnd = lastListPage + 1;
    settings.connectTimeoutSeconds = 5;
    settings.stallSeconds = 10;
    settings.certificateAuthorities = certificateAuthorities_;
    return settings;
  }

  // Serves `response` on `path` (or on a full address asked of a proxy) from now on.
  void serve(const std::string& path, Response response) {
    routes_[path] = std::move(response);
    publish();
  }
  // List page k of the forum.
  void serveListPage(int listPage, std::string body) {
    serve("/forum-59-" + std::to_string(listPage) + ".html", Response{std::move(body)});
  }
  // Closes every connection after this many responses; 0 keeps them open.
  void closeEvery(int responses) {
    closeEvery_ = responses;
    publish();
  }

  // Every request so far, in the order received. Only lines that end in a line
  // feed count: the forum may be writing the last one right now.
  std::vector<Request> requests() const {
    std::vector<Request> requests;
    std::ifstream file(directory_.path() / "requests.jsonl", std::ios::binary);
    std::ostringstream whole;
    whole << file.rdbuf();
    std::istringstream log(whole.str());
    std::string line;
    while (std::getline(log, line) && !log.eof()) {
      const QJsonObject entry = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
      Request request{entry["port"].toInt(),
                      entry["client_port"].toInt(),
                      entry["target"].toString().toStdString(),
                      {}};
      for (const QJsonValue& header : entry["headers"].toArray()) {
        request.headers.emplace_back(header.toArray()[0].toString().toStdString(),
                                     header.toArray()[1].toString().toStdString());
      }
      requests.push_back(std::move(request));
    }
    return requests;
  }
  // The targets of every request so far.
  std::vector<std::string> targets() const {
    std::vector<std::string> targets;
    for (const Request& request : requests()) {
      targets.push_back(request.target);
    }
    return targets;
  }

 private:
  void publish() {
    QJsonObject routes;
    for (const auto& [path, response] : routes_) {
      QJsonObject route{{"status", response.status},
                        {"gzip", response.gzip},
                        {"stall_seconds", response.stallSeconds},
                        {"padding", static_cast<double>(response.padding)}};
      route["body_hex"] = QString::fromLatin1(QByteArray::fromStdString(response.body).toHex());
      if (response.generated >= 0) {
        route.remove("body_hex");
        route["generated"] = static_cast<double>(response.generated);
      }
      if (!response.fault.empty()) {
        route["fault"] = QString::fromStdString(response.fault);
      }
      if (response.noLength) {
        route["no_length"] = true;
      }
      if (response.closeNotify) {
        route["close_notify"] = true;
      }
      if (!response.records.empty()) {
        QJsonArray records;
        for (const std::string& record : response.records) {
          records.append(QString::fromLatin1(QByteArray::fromStdString(record).toHex()));
        }
        route["records_hex"] = records;
        route["record_pause_ms"] = response.recordPauseMs;
      }
      if (!response.unsolicited.empty()) {
        route["unsolicited_hex"] =
            QString::fromLatin1(QByteArray::fromStdString(response.unsolicited).toHex());
        route["unsolicited_when"] = QString::fromStdString(response.unsolicitedWhen);
      }
      QJsonArray headers;
      for (const auto& [name, value] : response.headers) {
        headers.append(QJsonArray{QString::fromStdString(name), QString::fromStdString(value)});
      }
      route["headers"] = headers;
      routes[QString::fromStdString(path)] = route;
    }
    const QJsonObject config{{"routes", routes}, {"close_every", closeEvery_}};
    // Written aside and renamed, so that the server never reads half a table.
    const auto path = directory_.path() / "routes.json";
    const auto next = directory_.path() / "routes.json.next";
    {
      std::ofstream file(next, std::ios::binary);
      file << QJsonDocument(config).toJson(QJsonDocument::Compact).toStdString();
    }
    std::filesystem::rename(next, path);
  }

  void stop() {
    if (server_ > 0) {
      ::kill(server_, SIGTERM);
      int status;
      ::waitpid(server_, &status, 0);
      server_ = 0;
    }
  }

  TemporaryDirectory directory_;
  pid_t server_ = 0;
  int port_ = 0;
  std::map<std::string, int> tlsPorts_;
  std::string certificateAuthorities_;
  std::map<std::string, Response> routes_;
  int closeEvery_ = 0;
};

// Collects what a file descriptor (standard output, say) receives while it lives.
class CapturedOutput {
 public:
  explicit CapturedOutput(int descriptor) : descriptor_(descriptor), saved_(::dup(descriptor)) {
    std::fflush(nullptr);
    capture_ = std::tmpfile();
    if (saved_ < 0 || !capture_ || ::dup2(::fileno(capture_), descriptor_) < 0) {
      throw std::runtime_error("cannot capture output");
    }
  }
  ~CapturedOutput() {
    restore();
    if (capture_) {
      std::fclose(capture_);
    }
  }
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  // Stops capturing and returns everything received.
  std::string text() {
    restore();
    std::string text;
    std::rewind(capture_);
    char buffer[4096];
    std::size_t read;
    while ((read = std::fread(buffer, 1, sizeof buffer, capture_)) > 0) {
      text.append(buffer, read);
    }
    return text;
  }

 private:
  void restore() {
    if (saved_ >= 0) {
      std::fflush(nullptr);
      ::dup2(saved_, descriptor_);
      ::close(saved_);
      saved_ = -1;
    }
  }

  int descriptor_;
  int saved_;
  std::FILE* capture_ = nullptr;
};

// Every regular file below a directory, by relative path, with its contents.
inline std::map<std::string, std::string> filesBelow(const std::filesystem::path& directory) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
    if (entry.is_regular_file()) {
      std::ifstream file(entry.path(), std::ios::binary);
      std::ostringstream contents;
      contents << file.rdbuf();
      files[std::filesystem::relative(entry.path(), directory).string()] = contents.str();
    }
  }
  return files;
}

// Splits console output into its lines.
inline std::vector<std::string> linesOf(const std::string& output) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < output.size()) {
    const std::size_t end = output.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(output.substr(start));
      break;
    }
    lines.push_back(output.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace sorveltest
