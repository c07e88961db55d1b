// Who may use the settings page's server: the checks every request passes
// before a route sees it.
//  - Host: the name the request was sent to must be one the server was
//    started for, so a web page elsewhere cannot reach it through a DNS name
//    that points here (DNS rebinding).
//  - Where it comes from: a request whose Origin is not the server's own,
//    or whose Sec-Fetch-Site says another site or another origin of this
//    site (another local port) made it, is refused.
//  - The secret: a fresh random token per run, in the URL the program
//    prints; the page gets it as a SameSite=Strict, HttpOnly cookie and
//    every route that changes state or returns pixels or data requires it
//    (cookie, or the header kTokenHeader), compared in constant time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::preview {

// True for a Host header naming this machine's loopback: localhost,
// 127.0.0.1 or [::1], each with an optional :port.
bool IsLoopbackHost(std::string_view host);

// True for an address that only this machine reaches (127.0.0.0/8, ::1,
// localhost).
bool IsLoopbackAddress(std::string_view address);

// True for an address that stands for every address of this machine
// (0.0.0.0, ::).
bool IsWildcardAddress(std::string_view address);

// 32 bytes from the kernel's CSPRNG (getrandom) as 64 hex digits. Throws
// Error when the kernel gives none.
std::string NewSessionToken();

// a == b, in time that depends on the lengths only.
bool SameSecret(std::string_view a, std::string_view b);

// The value of cookie `name` in a Cookie header ("" when absent).
std::string CookieValue(std::string_view cookie_header, std::string_view name);

// The Host header values a server bound to `address`:`port` answers: for a
// loopback address every loopback name (IsLoopbackHost); otherwise the
// address itself and, for a wildcard address, each address of this
// machine's interfaces and the loopback names, each with the port (or
// without it for port 80).
class HostNames {
 public:
  HostNames(std::string_view address, std::int32_t port);
  bool Allows(std::string_view host) const;

 private:
  bool loopback_ = false;
  bool wildcard_ = false;
  std::int32_t port_ = 0;
  std::vector<std::string> names_; // lower case; IPv6 in brackets
};

// True when the request's Origin or Sec-Fetch-Site headers (empty: not
// sent) say that a page of another origin made it; `host` is the request's
// Host, already allowed.
bool FromElsewhere(std::string_view origin, std::string_view fetch_site, std::string_view host);

} // namespace kestrune::preview
