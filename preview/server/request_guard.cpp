/*
 * Decides whether a request is addressed to this server. Host headers are matched against the
 * bound address and its port, and for a wildcard bind against every interface address. Origin and
 * fetch-site values mark requests from elsewhere. The file also makes the page's random secret,
 * compares secrets without stopping at the first difference, and picks one cookie out of a Cookie
 * header.
 */
#include "preview/server/request_guard.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "errors/error.h"
#include "picture/image.h"

namespace kestrune::preview {

namespace {

std::string Lower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower;
}

bool AllDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// `address` as a Host header names it: IPv6 in brackets, lower case.
std::string HostForm(std::string_view address) {
  const std::string lower = Lower(address);
  // An address with a colon is taken as IPv6 and bracketed: "FE80::1" becomes "[fe80::1]", while
  // "Localhost" just becomes "localhost".
  if (lower.find(':') != std::string::npos && !lower.starts_with('[')) return "[" + lower + "]";
  return lower;
}

// The addresses of this machine's interfaces, as Host headers name them.
std::vector<std::string> InterfaceAddresses() {
  std::vector<std::string> addresses;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return addresses;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr) continue;
    std::array<char, INET6_ADDRSTRLEN> text{};
    const int family = entry->ifa_addr->sa_family;
    if (family == AF_INET) {
      sockaddr_in v4{};
      std::memcpy(&v4, entry->ifa_addr, sizeof v4);
      if (inet_ntop(AF_INET, &v4.sin_addr, text.data(), text.size()) != nullptr) addresses.emplace_back(text.data());
    } else if (family == AF_INET6) {
      sockaddr_in6 v6{};
      std::memcpy(&v6, entry->ifa_addr, sizeof v6);
      if (inet_ntop(AF_INET6, &v6.sin6_addr, text.data(), text.size()) != nullptr) {
        addresses.push_back(HostForm(text.data()));
      }
    }
  }
  freeifaddrs(list);
  return addresses;
}

} // namespace

bool IsLoopbackHost(std::string_view host) {
  std::string_view name = host;
  // A bracketed host must be exactly [::1], optionally followed by a colon and digits:
  // "[::1]:8080" passes, while "[::1]x" and "[::1]:" fail, since AllDigits rejects an empty port.
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(1, close - 1);
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && !(rest[0] == ':' && AllDigits(rest.substr(1)))) return false;
    return name == "::1";
  }
  if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
    if (!AllDigits(host.substr(colon + 1))) return false;
    name = host.substr(0, colon);
  }
  const std::string lower = Lower(name);
  return lower == "localhost" || lower == "127.0.0.1";
}

bool IsLoopbackAddress(std::string_view address) {
  const std::string lower = Lower(address);
  return lower == "localhost" || lower == "::1" || lower == "[::1]" || lower.starts_with("127.");
}

bool IsWildcardAddress(std::string_view address) {
  return address == "0.0.0.0" || address == "::" || address == "[::]";
}

std::string NewSessionToken() {
  // Fills 32 bytes, retrying after interrupts and short reads, and spells them as 64 lower-case
  // hex digits.
  std::array<unsigned char, 32> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw Error(std::string("cannot make the page's secret: getrandom: ") + std::strerror(errno));
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (const unsigned char byte : bytes) {
    token += kHex[byte >> 4];
    token += kHex[byte & 15];
  }
  return token;
}

bool SameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char differ = 0;
  for (std::size_t i = 0; i < a.size(); ++i) differ |= static_cast<unsigned char>(a[i] ^ b[i]);
  // The accumulated difference is read once, after every byte: no early exit.
  return *static_cast<volatile unsigned char*>(&differ) == 0;
}

std::string CookieValue(std::string_view cookie_header, std::string_view name) {
  // Each ';'-separated pair is trimmed and split at its first '='; the first pair whose name
  // matches wins, and no match gives an empty string.
  while (!cookie_header.empty()) {
    const std::size_t end = std::min(cookie_header.find(';'), cookie_header.size());
    const std::string_view pair = Trim(cookie_header.substr(0, end));
    cookie_header.remove_prefix(std::min(end + 1, cookie_header.size()));
    const std::size_t equals = pair.find('=');
    if (equals != std::string_view::npos && Trim(pair.substr(0, equals)) == name) {
      return std::string(Trim(pair.substr(equals + 1)));
    }
  }
  return "";
}

HostNames::HostNames(std::string_view address, std::int32_t port)
    : loopback_(IsLoopbackAddress(address)), wildcard_(IsWildcardAddress(address)), port_(port) {
  names_.push_back(HostForm(address));
  // The interfaces are listed once, here, so a wildcard bind accepts the interface addresses
  // present when the object is made.
  if (wildcard_) {
    for (std::string& name : InterfaceAddresses()) names_.push_back(std::move(name));
  }
}

bool HostNames::Allows(std::string_view host) const {
  // Loopback names name this machine alone, on any port.
  if (IsLoopbackHost(host)) return loopback_ || wildcard_;
  // A loopback bind accepts nothing but loopback names.
  if (loopback_) return false;
  const std::string lower = Lower(host);
  for (const std::string& name : names_) {
    // Names must carry the port unless it is 80: for name N and port 8080 only "N:8080" passes,
    // while on port 80 both "N:80" and "N" pass.
    if (lower == name + ":" + std::to_string(port_) || (port_ == 80 && lower == name)) return true;
  }
  return false;
}

bool FromElsewhere(std::string_view origin, std::string_view fetch_site, std::string_view host) {
  // Any fetch site other than same-origin or none counts as elsewhere; an absent fetch site or
  // origin is not held against the request.
  if (!fetch_site.empty() && fetch_site != "same-origin" && fetch_site != "none") return true;
  return !origin.empty() && Lower(origin) != "http://" + Lower(host);
}

} // namespace kestrune::preview
