// The system's scanner on Windows: AMSI, through which Microsoft Defender or
// another antivirus product that registered with it judges what a program
// hands it. mingw-w64 ships neither amsi.h nor an import library for it, and
// a Windows without it must still run the program: amsi.dll is loaded at run
// time, and what is used of it is declared here.

#include <windows.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/beneath_win32.hpp"
#include "platform/scanner.hpp"
#include "platform/win32.hpp"

namespace tovrel::platform {

namespace {

// As amsi.h declares them.
struct AmsiContext;
struct AmsiSession;
using HAMSICONTEXT = AmsiContext*;
using HAMSISESSION = AmsiSession*;
enum AMSI_RESULT : int {
  AMSI_RESULT_CLEAN = 0,
  AMSI_RESULT_BLOCKED_BY_ADMIN_START = 16384,
  AMSI_RESULT_BLOCKED_BY_ADMIN_END = 20479,
  AMSI_RESULT_DETECTED = 32768,
};
using AmsiInitializeCall = HRESULT(WINAPI*)(LPCWSTR, HAMSICONTEXT*);
using AmsiUninitializeCall = void(WINAPI*)(HAMSICONTEXT);
using AmsiOpenSessionCall = HRESULT(WINAPI*)(HAMSICONTEXT, HAMSISESSION*);
using AmsiCloseSessionCall = void(WINAPI*)(HAMSICONTEXT, HAMSISESSION);
using AmsiScanBufferCall = HRESULT(WINAPI*)(HAMSICONTEXT, PVOID, ULONG, LPCWSTR, HAMSISESSION,
                                            AMSI_RESULT*);

// A file is handed over whole, mapped into the program's memory: past this
// it would take too much of the address space of a program that runs for
// days, and a provider would take minutes over it.
constexpr std::uint64_t largest = 256u << 20;

// The antivirus products AMSI asks: each registers its COM class here.
constexpr wchar_t providers_key[] = L"SOFTWARE\\Microsoft\\AMSI\\Providers";
// Microsoft Defender's (MpOav.dll).
constexpr wchar_t defender_provider[] = L"{2781761E-28E0-4109-99FE-B9D127C57AFE}";

std::vector<std::wstring> registered_providers() {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, providers_key, 0, KEY_ENUMERATE_SUB_KEYS, &key) !=
      ERROR_SUCCESS) {
    return {};
  }
  std::vector<std::wstring> providers;
  for (DWORD index = 0;; ++index) {
    // A key's name is at most 255 characters.
    wchar_t name[256];
    DWORD length = 256;
    if (::RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS) {
      break;
    }
    providers.emplace_back(name, length);
  }
  ::RegCloseKey(key);
  return providers;
}

template <typename Call>
bool find(HMODULE module, const char* name, Call& call) {
  // Through a function type that GCC lets any other be cast to.
  call = reinterpret_cast<Call>(reinterpret_cast<void (*)()>(::GetProcAddress(module, name)));
  return call != nullptr;
}

// "10.0.19041.3636": the version of the file `module` was loaded from, when
// it says.
std::string file_version(HMODULE module) {
  std::wstring path(MAX_PATH, L'\0');
  const DWORD length = ::GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
  if (length == 0 || length >= path.size()) return {};
  path.resize(length);
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
  if (size == 0) return {};
  std::vector<char> info(size);
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT fixed_size = 0;
  if (!::GetFileVersionInfoW(path.c_str(), 0, size, info.data()) ||
      !::VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixed_size) ||
      fixed == nullptr || fixed_size < sizeof *fixed) {
    return {};
  }
  return std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
         std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
         std::to_string(HIWORD(fixed->dwFileVersionLS)) + "." +
         std::to_string(LOWORD(fixed->dwFileVersionLS));
}

// amsi.dll and the one context the program has with it. Nothing of it
// changes once loaded, and AMSI's calls may be made from any thread, so it
// is shared as it is; it is let go when the last scan still under way is done
// with it.
class Amsi {
 public:
  static std::shared_ptr<const Amsi> load() {
    // From System32 only: an amsi.dll beside the program, or in the folder
    // it was started in, is never the system's.
    const HMODULE module = ::LoadLibraryExW(L"amsi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) return nullptr;
    std::shared_ptr<Amsi> amsi(new Amsi(module));
    AmsiInitializeCall initialize = nullptr;
    if (!find(module, "AmsiInitialize", initialize) ||
        !find(module, "AmsiUninitialize", amsi->uninitialize_) ||
        !find(module, "AmsiOpenSession", amsi->open_session_) ||
        !find(module, "AmsiCloseSession", amsi->close_session_) ||
        !find(module, "AmsiScanBuffer", amsi->scan_buffer_)) {
      return nullptr;
    }
    HAMSICONTEXT context = nullptr;
    if (FAILED(initialize(L"Tovrel", &context)) || context == nullptr) return nullptr;
    amsi->context_ = context;
    return amsi;
  }

  ~Amsi() {
    if (context_ != nullptr) uninitialize_(context_);
    ::FreeLibrary(module_);
  }
  Amsi(const Amsi&) = delete;
  Amsi& operator=(const Amsi&) = delete;

  struct Answer {
    HRESULT status = E_FAIL;
    int result = AMSI_RESULT_CLEAN;
  };
  // What AMSI says of `length` bytes at `data`, named `name`. Each is asked
  // in a session of its own: a download has nothing to do with the one
  // before it, and a provider that weighs a session's pieces together would
  // judge it by what it is not.
  Answer scan(const void* data, ULONG length, const std::wstring& name) const {
    Answer answer;
    HAMSISESSION session = nullptr;
    answer.status = open_session_(context_, &session);
    if (FAILED(answer.status)) return answer;
    AMSI_RESULT result = AMSI_RESULT_CLEAN;
    answer.status =
        scan_buffer_(context_, const_cast<void*>(data), length, name.c_str(), session, &result);
    answer.result = result;
    close_session_(context_, session);
    return answer;
  }

  std::string version() const { return file_version(module_); }

 private:
  explicit Amsi(HMODULE module) : module_(module) {}

  HMODULE module_;
  HAMSICONTEXT context_ = nullptr;
  AmsiUninitializeCall uninitialize_ = nullptr;
  AmsiOpenSessionCall open_session_ = nullptr;
  AmsiCloseSessionCall close_session_ = nullptr;
  AmsiScanBufferCall scan_buffer_ = nullptr;
};

// What AMSI answers of `length` bytes at `data`, or nullopt when it has not
// answered within `bound`. A provider runs inside this program, and a call
// into it cannot be broken off: it is made on a thread of its own, which is
// left to finish when the bound passes, holding on to AMSI and to `keep`
// (what holds `data`) until then.
std::optional<Amsi::Answer> ask(std::shared_ptr<const Amsi> amsi, std::shared_ptr<const void> keep,
                                const void* data, ULONG length, std::wstring name,
                                std::chrono::milliseconds bound) {
  struct Asked {
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<Amsi::Answer> answer;
  };
  const auto asked = std::make_shared<Asked>();
  std::thread([asked, amsi = std::move(amsi), keep = std::move(keep), data, length,
               name = std::move(name)] {
    const Amsi::Answer answer = amsi->scan(data, length, name);
    std::lock_guard lock(asked->mutex);
    asked->answer = answer;
    asked->answered.notify_all();
  }).detach();
  std::unique_lock lock(asked->mutex);
  asked->answered.wait_for(lock, bound, [&] { return asked->answer.has_value(); });
  return asked->answer;
}

// "The parameter is incorrect (0x80070057)".
std::string in_words(HRESULT status) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
  const std::string message = system_message(static_cast<unsigned long>(status));
  // Windows has no words for it.
  if (message.starts_with("Windows error ")) return std::string("error ") + code;
  return message + " (" + code + ")";
}

// A file's content, mapped read-only, for as long as a scan holds it.
struct View {
  HANDLE file = INVALID_HANDLE_VALUE;
  HANDLE mapping = nullptr;
  const void* data = nullptr;

  View() = default;
  View(const View&) = delete;
  View& operator=(const View&) = delete;
  ~View() {
    if (data != nullptr) ::UnmapViewOfFile(data);
    if (mapping != nullptr) ::CloseHandle(mapping);
    if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
  }
};

ScanAnswer answer(ScanAnswer::Kind kind, std::string text = {}) {
  ScanAnswer said;
  said.kind = kind;
  said.text = std::move(text);
  return said;
}

class AmsiScanner final : public Scanner {
 public:
  AmsiScanner(std::shared_ptr<const Amsi> amsi, std::string name, const ScanBounds& bounds)
      : amsi_(std::move(amsi)), name_(std::move(name)), bounds_(bounds) {
    const std::string version = amsi_->version();
    version_ = version.empty() ? "AMSI" : "AMSI " + version;
  }

  std::string name() const override { return name_; }
  std::string version() override { return version_; }

  ScanAnswer scan(const Place& place, const std::atomic<bool>*) override {
    using Kind = ScanAnswer::Kind;
    if (!place.root) return answer(Kind::gone);
    auto opened = open_file_beneath(place);
    if (!opened) {
      if (opened.error() == ENOENT) return answer(Kind::gone);
      if (opened.error() == EINVAL) return answer(Kind::failed, "it is not a regular file");
      return answer(Kind::failed,
                    std::string("it could not be opened: ") + std::strerror(opened.error()));
    }
    const auto view = std::make_shared<View>();
    view->file = opened->handle;
    const std::uint64_t size = opened->identity.size;
    // Nothing to judge; and Windows maps no empty file.
    if (size == 0) return answer(Kind::clean);
    if (size > largest) {
      ScanAnswer said = answer(Kind::too_big);
      said.limit = largest;
      return said;
    }
    // Of the size seen: while it is mapped the file cannot be cut shorter
    // under the scan, and a file cut shorter already is not mapped.
    view->mapping =
        ::CreateFileMappingW(view->file, nullptr, PAGE_READONLY, static_cast<DWORD>(size >> 32),
                             static_cast<DWORD>(size), nullptr);
    if (view->mapping != nullptr) {
      view->data = ::MapViewOfFile(view->mapping, FILE_MAP_READ, 0, 0, size);
    }
    if (view->data == nullptr) {
      return answer(Kind::failed, "it could not be read: " + system_message(::GetLastError()));
    }
    const auto bound = bounds_.answer + bounds_.per_mib * ((size + (1u << 20) - 1) >> 20);
    std::optional<Amsi::Answer> said;
    try {
      said = ask(amsi_, view, view->data, static_cast<ULONG>(size), widen(place.name()), bound);
    } catch (const std::system_error& error) {
      return answer(Kind::failed, std::string("it could not be handed over: ") + error.what());
    }
    if (!said) {
      return answer(Kind::failed,
                    "AMSI did not answer within " +
                        std::to_string(std::chrono::ceil<std::chrono::seconds>(bound).count()) +
                        " seconds");
    }
    if (FAILED(said->status)) return answer(Kind::failed, in_words(said->status));
    const std::string result = "AMSI result " + std::to_string(said->result);
    if (said->result >= AMSI_RESULT_DETECTED) {
      return answer(Kind::found, "malware (" + result + ")");
    }
    if (said->result >= AMSI_RESULT_BLOCKED_BY_ADMIN_START &&
        said->result <= AMSI_RESULT_BLOCKED_BY_ADMIN_END) {
      return answer(Kind::found, "blocked by an administrator's policy (" + result + ")");
    }
    return answer(Kind::clean);
  }

 private:
  const std::shared_ptr<const Amsi> amsi_;
  const std::string name_;
  std::string version_;
  const ScanBounds bounds_;
};

}  // namespace

std::unique_ptr<Scanner> system_scanner(const ScanBounds& bounds) {
  // With no antivirus product registered AMSI has no one to ask, and what it
  // answers then is not documented; wine's stand-in answers every scan "not
  // detected" without looking. Either would pass every file as clean: where
  // none is registered there is no scanner, and nothing is said.
  const std::vector<std::wstring> providers = registered_providers();
  if (providers.empty()) return nullptr;
  std::shared_ptr<const Amsi> amsi = Amsi::load();
  if (amsi == nullptr) return nullptr;
  // That it answers at all, and in time, before anything waits on it.
  static const char probe[] = "Tovrel: is anyone there?";
  std::optional<Amsi::Answer> said;
  try {
    said = ask(amsi, nullptr, probe, sizeof probe - 1, L"Tovrel probe", bounds.answer);
  } catch (const std::system_error&) {
    return nullptr;
  }
  if (!said || FAILED(said->status)) return nullptr;
  const bool defender =
      providers.size() == 1 && ::CompareStringOrdinal(providers.front().c_str(), -1,
                                                      defender_provider, -1, TRUE) == CSTR_EQUAL;
  return std::make_unique<AmsiScanner>(
      std::move(amsi), defender ? "Microsoft Defender (AMSI)" : "Windows' malware scanner (AMSI)",
      bounds);
}

}  // namespace tovrel::platform
