#include "core/command_release.hpp"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "core/held_files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/tickets.hpp"
#include "platform/beneath.hpp"
#include "platform/copy_lane.hpp"
#include "platform/path_names.hpp"

namespace tovrel::commands {

namespace {

namespace fs = std::filesystem;

// How every refusal goes on, before what to do instead.
constexpr const char* kNothingMoved = "; nothing was moved";

// How often a release that waits for a record's line looks for it.
constexpr auto kRecordLooks = std::chrono::milliseconds(25);

// Where what was said once already goes, when the record is read again.
class Unsaid final : public CommandStreams {
 public:
  platform::Status out(std::string_view) override { return {}; }
  void err(std::string_view) override {}
};

// A ticket lasts this long past its last renewal: enough for a guard busy
// with a burst to come to the file, not enough to let a later one through.
constexpr std::int64_t kTicketLife = 60;
constexpr auto kTicketRenewal = std::chrono::seconds(20);

// Moves the held file into `into` as `name`; across file systems, a copy
// waited for, with `going_on` called now and then while it lasts. A file
// still being written is not waited for.
platform::MoveResult put_back(const platform::Place& from,
                              const std::shared_ptr<const platform::Folder>& into,
                              const std::string& name, const std::function<void()>& going_on) {
  const auto moved = platform::move_no_replace(from, *into, name);
  if (!moved || *moved != platform::Moved::elsewhere) return moved;
  platform::CopyLane lane;
  std::promise<platform::MoveResult> copied;
  auto result = copied.get_future();
  lane.add(
      from, into, [name](int n) { return n == 0 ? name : std::string(); },
      [&copied](const platform::MoveResult& done, const std::string&) { copied.set_value(done); },
      platform::CopyLane::Wait::not_at_all);
  while (result.wait_for(kTicketRenewal) != std::future_status::ready) going_on();
  return result.get();
}

// The folder at `path`, reached as a hold reaches it: below `downloads`
// through real folders only, however the path names it (relative, or
// through a link to it); elsewhere by its path.
platform::Result<std::shared_ptr<const platform::Folder>> open_destination(
    const std::string& path, const std::string& downloads_path, bool& through_link) {
  through_link = false;
  const auto downloads = platform::Folder::open(downloads_path);
  std::error_code failed;
  const fs::path whole = fs::absolute(utf8_path(path), failed);
  if (downloads && !failed) {
    // From the top, each folder on the way: once one is Downloads, the rest
    // of the way lies below it.
    fs::path at;
    std::string below;
    bool inside = false;
    for (const auto& part : whole) {
      if (inside) {
        if (part.empty() || part == ".") continue;
        below += (below.empty() ? "" : "/") + utf8_of(part);
        continue;
      }
      at /= part;
      const auto folder = platform::Folder::open(utf8_of(at));
      inside = folder && (*folder)->id() == (*downloads)->id() &&
               (*folder)->device() == (*downloads)->device();
    }
    if (inside) {
      auto folder = platform::Folder::open_below(platform::Place{*downloads, below});
      if (!folder && folder.error() == ENOENT) through_link = platform::Folder::open(path).ok();
      return folder;
    }
  }
  return platform::Folder::open(path);
}

// A release, step by step: what is held, where it goes, the ticket that
// lets it through a running guard, and the move.
class Release {
 public:
  Release(const CommandContext& context, Voice& voice, Tickets& tickets)
      : context_(context), voice_(voice), rules_(context.rules), tickets_(tickets) {}

  int run(const std::string& given, const std::optional<std::string>& to, bool force) {
    // Its size first: a line written while it is read is then read again.
    record_read_ = record_size(context_.paths.record());
    entries_ = read_the_record(context_.paths, voice_);
    const auto held = held_file_named(context_, voice_, entries_, given, kNothingMoved);
    if (!held) return 1;
    const std::string& name = *held;
    if (!find_held(name)) return 1;
    if (!find_record(name, force)) return 1;
    if (!find_destination(name, to)) return 1;
    if (!force && !cleared(name, given)) return 1;
    if (!leave_ticket()) return 1;
    if (!move(name)) return 1;
    record(name);
    voice_.say("Released '" + shown(name) + "' to " + shown(destination_) + ".");
    give_mode_back();
    return 0;
  }

 private:
  // The held entry, what it is, and its hash; refused while it is written.
  bool find_held(const std::string& name) {
    const auto held = platform::Folder::open(context_.paths.quarantine);
    const bool plain_name = held_name_form(name, rules_);
    if (held) file_ = platform::Place{*held, name};
    // A download still under way: not now (its record, too, comes once it
    // is whole), and not read to its end first.
    if (held && plain_name && platform::being_written(file_)) {
      voice_.complain("'" + shown(name) +
                      "' is still being written (a download still under way?); nothing was "
                      "moved. Release it once its download has ended.");
      return false;
    }
    std::string hashless;
    const auto identity = held && plain_name
                              ? hash_entry(file_, sha256_, nullptr, &hashless)
                              : platform::Result<platform::Identity>(platform::Error{ENOENT, {}});
    if (!identity) {
      voice_.complain(not_held(context_, entries_, name, kNothingMoved));
      return false;
    }
    // Its ticket names it by its hash: without one, a running guard would
    // hold it again at once.
    if (sha256_.empty()) {
      voice_.complain("the SHA-256 of '" + shown(name) + "' could not be made" +
                      (hashless.empty() ? "" : " (" + hashless + ")") +
                      ", and a running Tovrel would hold it again; nothing was moved");
      return false;
    }
    identity_ = *identity;
    return true;
  }

  // What the record says of this very file. One the guard held a moment
  // ago is waited for, a while: its line brings back its permission bits,
  // where it came from and what the malware scanner said of it.
  bool find_record(const std::string& name, bool force) {
    const auto record = context_.paths.record();
    auto row = held_row(context_, entries_, name);
    const auto until = std::chrono::steady_clock::now() + context_.record_wait;
    while (row && row->recorded == Recorded::being_recorded &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(kRecordLooks);
      // Read again once a line came; what is damaged in it was said already.
      if (const auto size = record_size(record); size != record_read_) {
        record_read_ = size;
        Unsaid unsaid;
        Voice quiet(unsaid);
        entries_ = read_the_record(context_.paths, quiet);
      }
      row = held_row(context_, entries_, name);
    }
    if (!row) {
      voice_.complain(not_held(context_, entries_, name, kNothingMoved));
      return false;
    }
    if (row->recorded == Recorded::being_recorded && !force) {
      voice_.complain("'" + shown(name) +
                      "' is still being recorded: its permission bits, where it came from and "
                      "what a malware scanner said of it are not in the record yet; try again in "
                      "a moment, or 'tovrel release --force " +
                      shown(name) + "' lets it out without them; nothing was moved");
      return false;
    }
    hold_ = row->hold;
    recorded_ = row->recorded;
    file_id_ = row->file;
    return true;
  }

  // Where it came from, or `to`, reached as a hold reaches it.
  bool find_destination(const std::string& name, const std::optional<std::string>& to) {
    const auto& hold = hold_;
    if (!hold && !to) {
      voice_.complain("there is no record of where '" + shown(name) + "' came from" +
                      (recorded_ == Recorded::other_file
                           ? " (the record's line of this name is of another file)"
                           : "") +
                      "; say where it goes with --to DIR");
      return false;
    }
    destination_ = to ? *to + "/" + (hold ? rules_.base_name(hold->path) : name) : hold->path;
    const std::string folder = to ? *to : platform::folder_part(destination_, rules_.separators());
    bool through_link = false;
    auto into = open_destination(folder, context_.paths.downloads, through_link);
    if (!into) {
      voice_.complain("cannot put it in " + shown(folder) + ": " +
                      not_there(into.error(), folder, through_link, to.has_value()));
      return false;
    }
    into_ = *into;
    return true;
  }

  // Why the folder `folder` cannot be put into, and what to do about it;
  // `to`: the user named it.
  std::string not_there(int error, const std::string& folder, bool through_link, bool to) const {
    const std::string elsewhere = to ? "" : ", or --to DIR puts it elsewhere";
    if (through_link) {
      return "a link is on the way there, and tovrel follows no link below " +
             shown(context_.paths.downloads) + kNothingMoved +
             ". --to DIR with the folder the link leads to puts it there";
    }
    if (error == ENOENT) {
      return std::string(to ? "there is no such folder" : "that folder is no longer there") +
             kNothingMoved + ". 'mkdir -p " + as_typed(context_, folder) + "' makes it" + elsewhere;
    }
    if (error == ENOTDIR) {
      return std::string("it is not a folder") + kNothingMoved +
             (to ? ". --to takes the folder to put it in" : ". --to DIR puts it elsewhere");
    }
    return in_words(error) + kNothingMoved +
           (to ? ". --to DIR puts it in another folder" : ". --to DIR puts it elsewhere");
  }

  // A file the malware scanner flagged goes out only when the user insists:
  // its name may look harmless, and it was held for what is in it. The
  // command to insist names it as the user did, which named it without doubt.
  bool cleared(const std::string& name, const std::string& given) {
    if (!hold_ || !hold_->opinion || hold_->opinion->kind != Opinion::Kind::found) return true;
    voice_.complain("'" + shown(name) + "' stays held: " + opinion_words(*hold_->opinion) +
                    " in it; 'tovrel release --force " + shown(given) +
                    "' lets it out all the same");
    return false;
  }

  // A guard that is running lets this very file through once: by its id
  // where it is moved, by its size and contents where it is copied. Without
  // its ticket, it would hold it again at once.
  bool leave_ticket() {
    const bool copied = into_->device() != file_.root->device();
    ticket_ = Ticket{rules_.base_name(destination_),
                     identity_.size,
                     sha256_,
                     copied ? 0 : identity_.device,
                     copied ? 0 : identity_.id,
                     seconds_of(context_.clock.now()) + kTicketLife};
    if (const auto issued = tickets_.issue(ticket_, key_); !issued) {
      const auto folder = tickets_.folder();
      if (!folder) {
        voice_.complain(
            "there is no state folder to leave the release ticket in (no home folder is "
            "known)" +
            std::string(kNothingMoved) + ". Set HOME to your home folder, and release it again");
      } else if (issued.error() == EINVAL) {
        voice_.complain("the release ticket cannot be left in " + shown(*folder) +
                        ": it is not a folder of tovrel's own" + kNothingMoved +
                        ". Move it out of the way (tovrel makes it anew), and release it again");
      } else {
        voice_.complain("the release ticket cannot be left in " + shown(*folder) + ": " +
                        in_words(issued.error()) + kNothingMoved +
                        ". Release it again once that folder can be written to");
      }
      return false;
    }
    return true;
  }

  // A copy that takes long keeps its ticket alive, so that it lasts as long
  // past the copy's end as past a rename's.
  bool move(const std::string& name) {
    const auto moved = put_back(file_, into_, rules_.base_name(destination_), [this] {
      ticket_.expires = seconds_of(context_.clock.now()) + kTicketLife;
      (void)tickets_.renew(ticket_, key_);
    });
    if (platform::moved(moved)) return true;
    tickets_.withdraw(key_);
    if (moved) {
      voice_.complain(shown(destination_) + " is taken" + kNothingMoved +
                      ". Move that file away first, or --to DIR puts it elsewhere");
    } else {
      voice_.complain("cannot move '" + shown(name) + "' to " + shown(destination_) + ": " +
                      in_words(moved.error()) +
                      (moved.detail().empty() ? "" : " (" + shown(moved.detail()) + ")") +
                      kNothingMoved + ". --to DIR puts it elsewhere");
    }
    return false;
  }

  // Held, it lost its execute bits, so that it could not be run there.
  void give_mode_back() {
    if (!hold_ || !hold_->mode || identity_.kind != platform::Identity::Kind::file) return;
    const auto given =
        platform::give_mode(*into_, rules_.base_name(destination_), identity_, *hold_->mode);
    if (!given) {
      voice_.complain("its permission bits (" + octal(*hold_->mode) +
                      ") could not be given back: " + in_words(given.error()) +
                      (given.detail().empty() ? "" : " (" + shown(given.detail()) + ")"));
    }
  }

  void record(const std::string& name) {
    note_in_record(context_, voice_, RecordEntry::Kind::released, name, file_id_, destination_,
                   "the release could not be recorded: ");
  }

  // The record's size now, to tell when a line came; 0 when there is none.
  static std::uintmax_t record_size(const std::optional<std::string>& record) {
    std::error_code error;
    const auto size = record ? std::filesystem::file_size(utf8_path(*record), error) : 0;
    return error ? 0 : size;
  }

  const CommandContext& context_;
  Voice& voice_;
  const HostRules& rules_;
  Tickets& tickets_;
  platform::Place file_;
  platform::Identity identity_;
  std::string sha256_;
  std::string destination_;
  std::vector<RecordEntry> entries_;
  std::uintmax_t record_read_ = 0;  // the record's size when entries_ was read
  std::optional<RecordEntry> hold_;
  Recorded recorded_ = Recorded::none;
  std::optional<RecordEntry::File> file_id_;
  std::shared_ptr<const platform::Folder> into_;
  Ticket ticket_;
  std::string key_;
};

}  // namespace

int release(const CommandContext& context, Voice& voice, const CommandLine& line) {
  Tickets tickets(context.paths.tickets(), context.clock);
  Release release(context, voice, tickets);
  return release.run(line.name, line.to, line.force);
}

}  // namespace tovrel::commands
