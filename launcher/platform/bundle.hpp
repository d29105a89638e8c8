#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tavik_launcher::platform {

// The application's own reverse-DNS identifier, taken for the main bundle when it does not name one. Only
// for the main bundle: any other bundle without an identifier is some other application.
inline constexpr std::string_view kFixedBundleIdentifier = "com.tavikvpn.desktop";

// An application bundle B, laid out as B/Contents/Info.plist and B/Contents/MacOS/<executables>.
class Bundle {
  public:
    // The bundle of the running executable: three levels above it.
    static const Bundle& main();
    // The bundle that holds an executable at B/Contents/MacOS/<name>.
    static Bundle forExecutable(const std::filesystem::path& executable);

    const std::string& bundlePath() const { return path_; }
    // The CFBundleIdentifier of B/Contents/Info.plist; none when it names none or cannot be read.
    const std::optional<std::string>& bundleIdentifier() const { return identifier_; }

  private:
    explicit Bundle(std::filesystem::path path);

    std::string path_;
    std::optional<std::string> identifier_;
};

// The running executable's path as the kernel records it (/proc/self/exe): absolute, with its links
// resolved, whatever argument list or working directory the program was started with. The error text
// when it cannot be read.
std::variant<std::filesystem::path, std::string> running_executable();

// The text of the <string> value that follows <key>KEY</key> in an XML property list, entities decoded;
// none when the key is absent or its value is not a string.
std::optional<std::string> plist_string_value(std::string_view xml, std::string_view key);

}  // namespace tavik_launcher::platform
