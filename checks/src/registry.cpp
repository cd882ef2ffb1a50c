#include "vesk/checks/registry.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "vesk/checks/check.hpp"

namespace vesk::checks {
namespace {

struct Registration {
  std::string name;
  void (*run)();
  std::source_location site;
};

// Filled by the checks' registrations while the program starts, in no fixed order.
std::vector<Registration>& registrations() {
  static std::vector<Registration> list;
  return list;
}

}  // namespace

CheckRegistration::CheckRegistration(std::string_view module, std::string_view name, void (*run)(),
                                     std::source_location site) {
  registrations().push_back({std::string(module) + std::string(name), run, site});
}

std::span<const CheckEntry> registry() {
  // Built on first use, once every registration has run; the registrations are not touched
  // afterwards, so the entries' names may view their strings.
  static const std::vector<CheckEntry> entries = [] {
    std::vector<Registration>& list = registrations();
    std::ranges::sort(list, {}, &Registration::name);
    std::vector<CheckEntry> sorted;
    sorted.reserve(list.size());
    for (const Registration& registration : list) {
      sorted.push_back(
          {.name = registration.name, .run = registration.run, .site = registration.site});
    }
    return sorted;
  }();
  return entries;
}

}  // namespace vesk::checks
