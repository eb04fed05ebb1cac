#include "core/program_kinds.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "core/names.hpp"

namespace tovrel {

namespace {

// Sources of the rows below:
//   [outlook]  Microsoft, "Blocked attachments in Outlook": the file types
//              Outlook blocks (Level 1) because Windows runs them.
//   [chromium] Chromium's download_file_types.asciipb: the types it warns of
//              on download, per platform (danger_level DANGEROUS or
//              ALLOW_ON_USER_GESTURE).
struct NamedKind {
  std::string_view extension;
  std::string_view what;
};

// Windows runs these when they are opened, and none has a signature of its
// own: known by name alone.
constexpr std::array kWindowsNames{
    NamedKind{".bat", "a Windows batch file"},                      // [outlook] [chromium]
    NamedKind{".cmd", "a Windows command script"},                  // [outlook] [chromium]
    NamedKind{".com", "a DOS program"},                             // [outlook] [chromium]
    NamedKind{".cpl", "a Control Panel item (a program)"},          // [outlook] [chromium]
    NamedKind{".hta", "an HTML application"},                       // [outlook] [chromium]
    NamedKind{".js", "a JScript file"},                             // [outlook] [chromium]
    NamedKind{".jse", "an encoded JScript file"},                   // [outlook] [chromium]
    NamedKind{".lnk", "a Windows shortcut"},                        // [outlook] [chromium]
    NamedKind{".msc", "a Management Console file"},                 // [outlook] [chromium]
    NamedKind{".msi", "a Windows installer package (MSI)"},         // [outlook] [chromium]
    NamedKind{".msp", "a Windows installer patch (MSP)"},           // [outlook] [chromium]
    NamedKind{".mst", "a Windows installer transform"},             // [outlook] [chromium]
    NamedKind{".pif", "a program information file"},                // [outlook] [chromium]
    NamedKind{".ps1", "a PowerShell script"},                       // [outlook] [chromium]
    NamedKind{".psm1", "a PowerShell module"},                      // [outlook] [chromium]
    NamedKind{".reg", "a registry file"},                           // [outlook] [chromium]
    NamedKind{".scr", "a screen saver (a program)"},                // [outlook] [chromium]
    NamedKind{".vb", "a VBScript file"},                            // [outlook] [chromium]
    NamedKind{".vbe", "an encoded VBScript file"},                  // [outlook] [chromium]
    NamedKind{".vbs", "a VBScript file"},                           // [outlook] [chromium]
    NamedKind{".ws", "a Windows Script file"},                      // [outlook] [chromium]
    NamedKind{".wsc", "a Windows Script component"},                // [outlook] [chromium]
    NamedKind{".wsf", "a Windows Script file"},                     // [outlook] [chromium]
    NamedKind{".wsh", "a Windows Script Host settings file"},       // [outlook] [chromium]
    NamedKind{".appx", "a Windows app package"},                    // [chromium]
    NamedKind{".appxbundle", "a Windows app package"},              // [chromium]
    NamedKind{".msix", "a Windows app package"},                    // [chromium]
    NamedKind{".msixbundle", "a Windows app package"},              // [chromium]
    NamedKind{".appinstaller", "a Windows app installer file"},     // [chromium]
    NamedKind{".application", "a ClickOnce application manifest"},  // [outlook] [chromium]
};

// macOS opens these in the Terminal or the installer; its programs and
// packages with signatures of their own are known by content below.
constexpr std::array kMacNames{
    NamedKind{".command", "a Terminal script (.command)"},  // [chromium]
    NamedKind{".tool", "a Terminal script (.tool)"},        // [chromium]
    NamedKind{".terminal", "a Terminal settings file"},     // [chromium]
    NamedKind{".app", "a macOS application"},               // [chromium]
    NamedKind{".mpkg", "a macOS installer package"},        // [chromium]
};

std::uint32_t u16_at(std::string_view bytes, std::size_t at, bool big) {
  if (at + 2 > bytes.size()) return 0;
  const auto b = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i]));
  };
  return big ? (b(0) << 8) | b(1) : (b(1) << 8) | b(0);
}

std::uint32_t u32_at(std::string_view bytes, std::size_t at, bool big) {
  if (at + 4 > bytes.size()) return 0;
  const std::uint32_t high = u16_at(bytes, at, big);
  const std::uint32_t low = u16_at(bytes, at + 2, big);
  return big ? (high << 16) | low : (low << 16) | high;
}

std::uint64_t u64_at(std::string_view bytes, std::size_t at, bool big) {
  const std::uint64_t first = u32_at(bytes, at, big);
  const std::uint64_t second = u32_at(bytes, at + 4, big);
  return big ? (first << 32) | second : (second << 32) | first;
}

// ELF: its type, and for a shared object whether it asks for an
// interpreter (a position-independent executable does; a library does not).
std::optional<std::string> elf(const platform::Contents& contents, std::string_view head) {
  if (!head.starts_with("\x7f"
                        "ELF") ||
      head.size() < 64)
    return std::nullopt;
  if (head.substr(8, 2) == "AI") return "AppImage";
  // The kernel reads the header in its own byte order, whatever the file's
  // says: a type that makes no sense in the order claimed is read the other
  // way.
  const bool wide = head[4] == 2;
  bool big = head[5] == 2;
  constexpr std::uint32_t kExec = 2, kShared = 3, kInterp = 3, kLastType = 4;
  std::uint32_t type = u16_at(head, 16, big);
  if (type == 0 || type > kLastType) {
    big = !big;
    type = u16_at(head, 16, big);
  }
  if (type == kExec) return "ELF executable";
  if (type != kShared) return std::nullopt;  // objects, core dumps: nothing runs them
  const std::uint64_t table = wide ? u64_at(head, 32, big) : u32_at(head, 28, big);
  const std::uint32_t entry_size = u16_at(head, wide ? 54 : 42, big);
  const std::uint32_t entries = std::min<std::uint32_t>(u16_at(head, wide ? 56 : 44, big), 64);
  if (entry_size >= 4 && entry_size <= 64 && table < contents.size) {
    const std::string headers = contents.read(table, std::size_t{entry_size} * entries);
    for (std::size_t at = 0; at + 4 <= headers.size(); at += entry_size) {
      if (u32_at(headers, at, big) == kInterp) return "ELF executable";
    }
  }
  return "ELF shared library";
}

// PE: "MZ", and the PE signature where the DOS header points.
std::optional<std::string> pe(const platform::Contents& contents, std::string_view head) {
  if (!head.starts_with("MZ") || head.size() < 64) return std::nullopt;
  const std::uint32_t at = u32_at(head, 0x3C, false);
  if (at < 64 || at > contents.size) return std::nullopt;
  const std::string header = contents.read(at, 24);
  if (header.size() < 24 || !header.starts_with(std::string_view("PE\0\0", 4))) return std::nullopt;
  constexpr std::uint32_t kDll = 0x2000;
  return (u16_at(header, 22, false) & kDll) != 0 ? "a Windows program (PE library)"
                                                 : "a Windows program (PE executable)";
}

// A compound file (the format of MSI packages, and of old Office documents)
// names what it holds by the class id of its root entry, in its first
// directory sector.
std::optional<std::string> installer_database(const platform::Contents& contents,
                                              std::string_view head) {
  if (!head.starts_with("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1") || head.size() < 512) {
    return std::nullopt;
  }
  const std::uint32_t shift = u16_at(head, 0x1E, false);
  if (shift != 9 && shift != 12) return std::nullopt;
  const std::uint64_t directory = (std::uint64_t{u32_at(head, 0x30, false)} + 1) << shift;
  const std::string root = contents.read(directory, 128);
  constexpr std::uint32_t kRootEntry = 5;
  if (root.size() < 128 || static_cast<unsigned char>(root[0x42]) != kRootEntry) {
    return std::nullopt;
  }
  // {000C1084-...-000000000046} an installer database, 1086 a patch, 1082
  // a transform: the rest of the id is the same.
  const std::string_view id = std::string_view(root).substr(0x50, 16);
  if (id.substr(1) !=
      std::string_view("\x10\x0C\x00\x00\x00\x00\x00\xC0\x00\x00\x00\x00\x00\x00\x46", 15)) {
    return std::nullopt;
  }
  switch (static_cast<unsigned char>(id[0])) {
    case 0x84:
      return "a Windows installer package (MSI)";
    case 0x86:
      return "a Windows installer patch (MSP)";
    case 0x82:
      return "a Windows installer transform";
    default:
      return std::nullopt;
  }
}

std::optional<std::string> mach_o(std::string_view head) {
  if (head.size() < 16) return std::nullopt;
  const std::uint32_t magic = u32_at(head, 0, true);
  // Thin: 32 or 64 bits, in either byte order.
  constexpr std::uint32_t kThin = 0xFEEDFACE, kThin64 = 0xFEEDFACF;
  constexpr std::uint32_t kThinSwapped = 0xCEFAEDFE, kThin64Swapped = 0xCFFAEDFE;
  if (magic == kThin || magic == kThin64 || magic == kThinSwapped || magic == kThin64Swapped) {
    const bool big = magic == kThin || magic == kThin64;
    switch (u32_at(head, 12, big)) {
      case 2:
        return "a macOS program (Mach-O executable)";
      case 6:
        return "a macOS program (Mach-O library)";
      case 8:
        return "a macOS program (Mach-O bundle)";
      default:
        return std::nullopt;  // objects, core dumps, debug symbols
    }
  }
  // Universal: the count of architectures follows. A Java class file
  // begins with the same bytes, followed by its version, 45 or more.
  constexpr std::uint32_t kFat = 0xCAFEBABE, kFat64 = 0xCAFEBABF;
  constexpr std::uint32_t kFatSwapped = 0xBEBAFECA, kFat64Swapped = 0xBFBAFECA;
  if (magic == kFat || magic == kFat64 || magic == kFatSwapped || magic == kFat64Swapped) {
    const bool big = magic == kFat || magic == kFat64;
    const std::uint32_t count = u32_at(head, 4, big);
    if (count >= 1 && count < 45) return "a macOS program (universal Mach-O)";
  }
  return std::nullopt;
}

// A disk image (UDIF) ends in a 512-byte trailer that begins with "koly".
bool disk_image(const platform::Contents& contents) {
  return contents.size >= 512 && contents.read(contents.size - 512, 4) == "koly";
}

}  // namespace

std::optional<std::string> runs_by_name(const HostRules& rules, std::string_view name) {
  const std::string extension = lower_case(extension_of(name));
  if (extension.empty()) return std::nullopt;
  auto find = [&](const auto& table) -> std::optional<std::string> {
    for (const NamedKind& kind : table) {
      if (kind.extension == extension) return std::string(kind.what);
    }
    return std::nullopt;
  };
  if (rules.windows()) return find(kWindowsNames);
  if (rules.macos()) return find(kMacNames);
  return std::nullopt;
}

std::optional<std::string> program_in(const HostRules& rules, const platform::Contents& contents) {
  const std::string head = contents.read(0, kHeadBytes);
  if (rules.windows()) {
    if (auto found = pe(contents, head)) return found;
    return installer_database(contents, head);
  }
  // A script that runs itself: on any system but Windows, which has no
  // execute bit.
  if (head.starts_with("#!") && contents.executable) {
    return "a " + rules.display_name() + " program (script with #!, executable)";
  }
  if (rules.macos()) {
    if (auto found = mach_o(head)) return found;
    if (head.starts_with("xar!")) return "a macOS installer package (xar archive)";
    if (disk_image(contents)) return "a macOS disk image";
    return std::nullopt;
  }
  if (auto found = elf(contents, head)) {
    return "a " + rules.display_name() + " program (" + *found + ")";
  }
  if (head.starts_with("!<arch>\ndebian-binary")) return "a Debian package";
  if (head.starts_with("\xED\xAB\xEE\xDB")) return "an RPM package";
  return std::nullopt;
}

bool nothing_yet(std::string_view head) {
  return head.find_first_not_of('\0') == std::string_view::npos;
}

}  // namespace tovrel
