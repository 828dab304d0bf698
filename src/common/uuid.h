// Random UUIDs: 16 raw bytes, with the 36-character lower-case text form.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace ruxo {

struct Uuid {
  std::array<uint8_t, 16> bytes{};

  static Uuid NewRandom();
  // Parses the 36-character form (either case); anything else is an error.
  static Result<Uuid> Parse(std::string_view text);
  static Uuid FromBytes(const uint8_t* p);

  std::string String() const;
  bool IsNil() const;

  auto operator<=>(const Uuid&) const = default;
};

struct UuidHash {
  size_t operator()(const Uuid& u) const noexcept;
};

}  // namespace ruxo
