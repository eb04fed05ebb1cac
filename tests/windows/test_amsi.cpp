// The Windows build's malware scanner, AMSI, under wine. Wine's amsi.dll is a
// stand-in: it answers every scan "not detected", and no antivirus product
// registers with it.

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "platform/malware_scanner.hpp"
#include "support.hpp"

namespace tovrel {
namespace {

using namespace std::chrono_literals;
using Kind = platform::ScanAnswer::Kind;

constexpr wchar_t amsi_key[] = L"SOFTWARE\\Microsoft\\AMSI";
constexpr wchar_t providers_key[] = L"SOFTWARE\\Microsoft\\AMSI\\Providers";

bool key_exists(const wchar_t* path) {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  ::RegCloseKey(key);
  return true;
}

// An antivirus product registered with AMSI while it lives: its registration
// alone, as the product's installer writes it. No product stands behind it;
// wine's AMSI answers in its place.
class RegisteredProvider {
 public:
  explicit RegisteredProvider(const std::wstring& clsid)
      : had_amsi_key_(key_exists(amsi_key)), path_(std::wstring(providers_key) + L"\\" + clsid) {
    HKEY key = nullptr;
    registered_ = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, path_.c_str(), 0, nullptr, 0, KEY_WRITE,
                                    nullptr, &key, nullptr) == ERROR_SUCCESS;
    if (registered_) ::RegCloseKey(key);
  }
  ~RegisteredProvider() {
    if (had_amsi_key_) {
      ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, path_.c_str());
    } else {
      ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, amsi_key);
      ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, amsi_key);
    }
  }
  RegisteredProvider(const RegisteredProvider&) = delete;
  RegisteredProvider& operator=(const RegisteredProvider&) = delete;
  bool registered() const { return registered_; }

 private:
  bool had_amsi_key_;
  std::wstring path_;
  bool registered_ = false;
};

platform::ScanAnswer scan(platform::MalwareScanner& scanner, const std::string& path) {
  const auto place = platform::place_of(path);
  EXPECT_TRUE(place) << path;
  if (!place) return {};
  return scanner.scan(*place);
}

TEST(Amsi, WithoutARegisteredProductNothingIsSaid) {
  // The stand-in is there to be asked, and would pass every file as clean.
  const HMODULE amsi = ::LoadLibraryExW(L"amsi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  ASSERT_NE(amsi, nullptr);
  ::FreeLibrary(amsi);
  ASSERT_FALSE(key_exists(providers_key));
  EXPECT_EQ(platform::system_malware_scanner(), nullptr);
}

// What can be told without a product that finds anything: each kind of
// entry has its own answer, and several threads are answered at once.
TEST(Amsi, WithAProductRegisteredEachEntryHasItsAnswer) {
  RegisteredProvider provider(L"{5C0E8B2A-4D71-4F3E-9A6B-1D2C3E4F5A6B}");
  ASSERT_TRUE(provider.registered());
  // Shared with the threads below, which may outlive the test's wait.
  const std::shared_ptr<platform::MalwareScanner> scanner = platform::system_malware_scanner();
  ASSERT_NE(scanner, nullptr);
  EXPECT_EQ(scanner->name(), "Windows' malware scanner (AMSI)");
  // Wine's amsi.dll has no version of its own to tell.
  EXPECT_TRUE(scanner->version().starts_with("AMSI")) << scanner->version();

  test::TempDir dir;
  test::write_file(dir / "setup.exe", "MZ and then some");
  test::write_file(dir / "empty.exe", "");
  test::make_dirs(dir / "folder.exe");
  // Sparse: over the limit without filling the disk.
  test::write_file(dir / "disc.iso", "");
  std::filesystem::resize_file(test::as_path(dir / "disc.iso"), (256u << 20) + 1);
  const struct {
    const char* name;
    Kind kind;
  } cases[] = {
      {"setup.exe", Kind::clean},  {"empty.exe", Kind::clean},  {"folder.exe", Kind::failed},
      {"missing.exe", Kind::gone}, {"disc.iso", Kind::too_big},
  };
  for (const auto& c : cases) {
    const auto said = scan(*scanner, dir / c.name);
    EXPECT_EQ(said.kind, c.kind) << c.name << ": " << said.text;
    if (c.kind == Kind::too_big) {
      EXPECT_EQ(said.limit, 256u << 20);
    }
    if (c.kind == Kind::failed) {
      EXPECT_EQ(said.text, "it is not a regular file");
    }
  }

  struct Done {
    std::atomic<int> clean{0};
    std::atomic<int> answered{0};
  };
  const auto done = std::make_shared<Done>();
  const auto place = platform::place_of(dir / "setup.exe");
  ASSERT_TRUE(place);
  constexpr int threads = 8;
  for (int i = 0; i < threads; ++i) {
    // Left to end on their own: a scan that never returns fails the wait
    // below rather than hanging the test.
    std::thread([scanner, place = *place, done] {
      if (scanner->scan(place).kind == Kind::clean) ++done->clean;
      ++done->answered;
    }).detach();
  }
  ASSERT_TRUE(test::wait_until([&] { return done->answered == threads; }, 30s));
  EXPECT_EQ(done->clean, threads);
}

TEST(Amsi, MicrosoftDefenderRegisteredAloneIsNamedSo) {
  RegisteredProvider defender(L"{2781761E-28E0-4109-99FE-B9D127C57AFE}");
  ASSERT_TRUE(defender.registered());
  const auto scanner = platform::system_malware_scanner();
  ASSERT_NE(scanner, nullptr);
  EXPECT_EQ(scanner->name(), "Microsoft Defender (AMSI)");
}

}  // namespace
}  // namespace tovrel
