#pragma once
// An operating-system failure as the tool's users see it: "Address already in use (os error 98)".

#include <fmt/format.h>

#include <boost/system/error_code.hpp>

#include <string>
#include <system_error>

namespace tavik_cli {

inline std::string os_error_text(const std::error_code& ec) {
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return fmt::format("{} (os error {})", ec.message(), ec.value());
    return ec.message();
}

inline std::string os_error_text(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
        return fmt::format("{} (os error {})", ec.message(), ec.value());
    return ec.message();
}

}  // namespace tavik_cli
