// What the bridge knows about one name, as a machine-readable report (Service::NameInfo).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace fenra::pages {

struct NameReport {
  std::string name;
  bool in_zone = false;
  bool local = false;
  bool known = false;
  bool verified = false;
  std::string problem;
  std::vector<std::string> keys;
  std::string checked_at;
  std::string record_link;
  std::string record_hex;
  std::string record_text;
  std::string addr;
  std::string addr_hex;
  std::string addr_text;
  std::string addr_owner;
  int agree = 0;
  int providers = 0;
  std::vector<std::string> provider_hosts;
  std::string registry;
  std::string registry_link;
  std::string authority;
  std::string check_url;

  // The JSON object: keys in this order; local, problem, keys and the keys after verified are
  // left out when empty, false or zero.
  std::string JSON() const;
};

// The host part of a URL or a bare name.
std::string nameOfURL(std::string_view input);

}  // namespace fenra::pages
