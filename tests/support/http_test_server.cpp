#include "support/http_test_server.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "base/subprocess.hpp"
#include "support/json_text.hpp"

namespace marlune::test {

namespace {

namespace fs = std::filesystem;

std::string make_temporary_directory(const char* prefix) {
  std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot make a directory under /tmp: " + std::string(strerror(errno)));
  }
  return pattern;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_whole(const fs::path& path, const std::string& content) {
  const fs::path temporary = path.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.flush()) throw std::runtime_error("cannot write " + temporary.string());
  }
  fs::rename(temporary, path);
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 3; ++j) {
      group <<= 8;
      if (j < left) group |= static_cast<unsigned char>(bytes[i + j]);
    }
    for (std::size_t j = 0; j < 4; ++j) {
      out += j <= left ? kAlphabet[(group >> (18 - 6 * j)) & 0x3f] : '=';
    }
  }
  return out;
}

const char* action_name(ScriptedResponse::Action action) {
  switch (action) {
    case ScriptedResponse::Action::kRespond:
      return "respond";
    case ScriptedResponse::Action::kHang:
      return "hang";
    case ScriptedResponse::Action::kClose:
      return "close";
    case ScriptedResponse::Action::kTruncate:
      return "truncate";
  }
  return "respond";
}

const char* coding_name(ScriptedResponse::Coding coding) {
  switch (coding) {
    case ScriptedResponse::Coding::kIdentity:
      return "";
    case ScriptedResponse::Coding::kGzip:
      return "gzip";
    case ScriptedResponse::Coding::kDeflate:
      return "deflate";
    case ScriptedResponse::Coding::kBrotli:
      return "br";
  }
  return "";
}

std::string generated_json(const ScriptedResponse::Generated& generated) {
  std::string out = "{\"size\": " + std::to_string(generated.size) + ", \"codings\": [";
  for (std::size_t i = 0; i < generated.codings.size(); ++i) {
    if (i > 0) out += ", ";
    out += json_string(coding_name(generated.codings[i]));
  }
  return out + "], \"chunked\": " + (generated.chunked ? "true" : "false") + "}";
}

std::string response_json(const ScriptedResponse& response) {
  std::string out = "{\"status\": " + std::to_string(response.status);
  if (response.generated) out += ", \"generate\": " + generated_json(*response.generated);
  if (response.bytes_per_second > 0) {
    out += ", \"rate\": " + std::to_string(response.bytes_per_second);
  }
  out += ", \"action\": " + json_string(action_name(response.action));
  if (response.coding != ScriptedResponse::Coding::kIdentity) {
    out += ", \"encoding\": " + json_string(coding_name(response.coding));
  }
  out += ", \"headers\": [";
  for (std::size_t i = 0; i < response.headers.size(); ++i) {
    if (i > 0) out += ", ";
    out += "[" + json_string(response.headers[i].first) + ", " +
           json_string(response.headers[i].second) + "]";
  }
  out += "], \"body_base64\": " + json_string(base64(response.body)) + "}";
  return out;
}

std::string script_json(const Script& script) {
  std::string out = "{";
  for (const auto& [key, responses] : script) {
    if (out.size() > 1) out += ",\n";
    out += json_string(key) + ": [";
    for (std::size_t i = 0; i < responses.size(); ++i) {
      if (i > 0) out += ", ";
      out += response_json(responses[i]);
    }
    out += "]";
  }
  return out + "}\n";
}

TestCertificates make_test_certificates() {
  const std::string dir = make_temporary_directory("marlune-certs");
  const std::string new_key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  const auto make_ca = [&](const std::string& name) {
    return "openssl req -x509 -new " + new_key + " -keyout " + name + ".key -out " + name +
           ".pem -days 2 -subj '/CN=Marlune " + name + "'\n";
  };
  const auto make_server = [&](const std::string& name, const std::string& names) {
    return "openssl req -new " + new_key + " -keyout " + name + ".key -out " + name +
           ".csr -subj '/CN=" + name + "'\n" + "printf 'subjectAltName=" + names +
           "\\nbasicConstraints=CA:FALSE\\n' > " + name + ".ext\n" + "openssl x509 -req -in " +
           name + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile " + name +
           ".ext -out " + name + ".pem\n";
  };
  // Signed without any extension, so the subject's common name is its only name.
  const auto make_common_name_only = [&](const std::string& name) {
    return "openssl req -new " + new_key +
           " -keyout cn_only.key -out cn_only.csr -subj '/CN=" + name +
           "'\nopenssl x509 -req -in cn_only.csr -CA ca.pem -CAkey ca.key " +
           "-CAcreateserial -days 2 -out cn_only.pem\n";
  };
  const std::string script = "set -e\ncd " + dir + "\nexec 2>&1\n" + make_ca("ca") +
                             make_ca("other_ca") +
                             make_server("server", "IP:127.0.0.1,DNS:localhost") +
                             make_server("wrong_host", "DNS:wrong-host.invalid") +
                             make_server("catalogue_host", "DNS:" MARLUNE_TEST_CATALOGUE_HOST) +
                             make_common_name_only("localhost");
  const CapturedRun run = run_captured({"/bin/sh", "-c", script}, std::chrono::seconds(30));
  if (run.outcome != CapturedRun::Outcome::kExited || run.exit_status != 0) {
    throw std::runtime_error("openssl could not make the test certificates: " + run.output);
  }
  return {dir + "/ca.pem",
          dir + "/other_ca.pem",
          dir + "/server.pem",
          dir + "/server.key",
          dir + "/wrong_host.pem",
          dir + "/wrong_host.key",
          dir + "/catalogue_host.pem",
          dir + "/catalogue_host.key",
          dir + "/cn_only.pem",
          dir + "/cn_only.key"};
}

// The PEM files a TLS server of `transport` presents.
std::pair<std::string, std::string> certificate_and_key(TestHttpServer::Transport transport) {
  const TestCertificates& certificates = test_certificates();
  switch (transport) {
    case TestHttpServer::Transport::kTlsWrongHost:
      return {certificates.wrong_host_certificate, certificates.wrong_host_key};
    case TestHttpServer::Transport::kTlsCatalogueHost:
      return {certificates.catalogue_host_certificate, certificates.catalogue_host_key};
    case TestHttpServer::Transport::kTlsCommonNameOnly:
      return {certificates.common_name_only_certificate, certificates.common_name_only_key};
    default:
      return {certificates.server_certificate, certificates.server_key};
  }
}

}  // namespace

RecordedRequest parse_recorded_request(std::string raw) {
  RecordedRequest request;
  const std::size_t head_end = raw.find("\r\n\r\n");
  const std::string head = raw.substr(0, head_end);
  if (head_end != std::string::npos) request.body = raw.substr(head_end + 4);
  std::size_t line_start = head.find("\r\n");
  const std::string request_line = head.substr(0, line_start);
  const std::size_t first_space = request_line.find(' ');
  const std::size_t second_space = request_line.find(' ', first_space + 1);
  request.method = request_line.substr(0, first_space);
  request.target = request_line.substr(first_space + 1, second_space - first_space - 1);
  while (line_start != std::string::npos) {
    line_start += 2;
    const std::size_t line_end = head.find("\r\n", line_start);
    const std::string line = head.substr(line_start, line_end - line_start);
    const std::size_t colon = line.find(':');
    const std::size_t value_start = line.find_first_not_of(' ', colon + 1);
    request.headers.emplace_back(line.substr(0, colon),
                                 value_start == std::string::npos ? "" : line.substr(value_start));
    line_start = line_end;
  }
  request.raw = std::move(raw);
  return request;
}

const TestCertificates& test_certificates() {
  static const TestCertificates certificates = make_test_certificates();
  return certificates;
}

TestHttpServer::TestHttpServer(Transport transport, int port, const std::string& address)
    : directory_(make_temporary_directory("marlune-http")) {
  const fs::path dir(directory_);
  fs::create_directory(dir / "requests");
  set_script({});
  std::vector<std::string> arguments = {"--script",     (dir / "script.json").string(),
                                        "--record-dir", (dir / "requests").string(),
                                        "--port-file",  (dir / "port").string(),
                                        "--port",       std::to_string(port),
                                        "--address",    address};
  if (transport != Transport::kPlain) {
    const auto [certificate, key] = certificate_and_key(transport);
    arguments.insert(arguments.end(), {"--cert", certificate, "--key", key});
  }
  server_ = start_python_peer("http_test_server.py", arguments, (dir / "port").string(),
                              "the test HTTP server");
  port_ = std::stoi(slurp(dir / "port"));
  const std::string host = address.find(':') == std::string::npos ? address : "[" + address + "]";
  base_url_ = std::string(transport == Transport::kPlain ? "http" : "https") + "://" + host + ":" +
              std::to_string(port_);
}

TestHttpServer::~TestHttpServer() {
  server_.stop();
  std::error_code ignored;
  fs::remove_all(directory_, ignored);
}

void TestHttpServer::set_script(const Script& script) {
  write_whole(fs::path(directory_) / "script.json", script_json(script));
}

std::vector<RecordedRequest> TestHttpServer::requests() const {
  std::vector<fs::path> files;
  for (const fs::directory_entry& entry :
       fs::directory_iterator(fs::path(directory_) / "requests")) {
    if (entry.path().extension() == ".http") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<RecordedRequest> requests;
  requests.reserve(files.size());
  for (const fs::path& file : files) requests.push_back(parse_recorded_request(slurp(file)));
  return requests;
}

}  // namespace marlune::test
