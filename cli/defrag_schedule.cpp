// SPDX-License-Identifier: GPL-2.0-or-later
#include "cli/defrag_schedule.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "cli/command_line.h"

namespace tessaly::cli {

namespace {

using Json = nlohmann::json;

// Every refusal carries the option's name and the text as typed, so callers pass the whole
// argument and not the piece that failed. It does not return, which lets a function such as
// ParseByteCount end with a call to it and no return value.
[[noreturn]] void Refuse(const std::string& option, const std::string& text, const std::string& what) {
    throw UsageError(option + ": '" + text + "' is not " + what);
}

// The leading digits of text from at, as a number; false when there are none or too many.
bool Digits(const std::string& text, size_t& at, uint64_t& value) {
    // at must not be past the end of text. It moves only on success, and then stands on the first
    // character after the number, where the callers look for a unit or suffix. from_chars takes no
    // sign, blank or prefix here, so "-5" and " 5" have no leading digits.
    const char* begin = text.data() + at;
    const auto [stop, error] = std::from_chars(begin, text.data() + text.size(), value);
    if (stop == begin || error != std::errc()) return false;
    at = static_cast<size_t>(stop - text.data());
    return true;
}

// Two lower-case digits for each byte, high half first: "/a" becomes "2f61". The loop variable is
// unsigned so that bytes from 0x80 up give an index of 8 to 15 and not a negative one.
std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char c : bytes) {
        text += digits[c >> 4];
        text += digits[c & 15];
    }
    return text;
}

// The reverse of Hex, which also takes upper-case digits. On false, bytes may already hold the
// part decoded so far, so callers must drop it.
bool Unhex(const std::string& text, std::string& bytes) {
    if (text.size() % 2 != 0) return false;
    bytes.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        unsigned value = 0;
        const auto [stop, error] = std::from_chars(text.data() + i, text.data() + i + 2, value, 16);
        // A pair such as "4g" gives no error, as from_chars just stops after the 4; only the check
        // of stop refuses it.
        if (error != std::errc() || stop != text.data() + i + 2) return false;
        bytes += static_cast<char>(value);
    }
    return true;
}

// FNV-1a: a name for the file, not a secret; the file itself says exactly what it is for.
uint64_t Fnv(const std::string& bytes) {
    uint64_t hash = 1469598103934665603ull;
    for (unsigned char c : bytes) hash = (hash ^ c) * 1099511628211ull;
    return hash;
}

constexpr const char* kProgram = "tessaly-defrag";
// Save writes this number and Load takes no other, so a change to the meaning of the fields needs
// a new number to keep old files from being misread.
constexpr int kResumeVersion = 1;

}  // namespace

// Reads number and unit pairs from left to right and adds them up: "1h30m" is 3600 + 1800 = 5400
// seconds. A number with no unit counts as seconds, but only when it is the whole text.
std::chrono::seconds ParseDuration(const std::string& option, const std::string& text) {
    constexpr const char* kWhat = "a duration (90, 90s, 10m, 2h, 1h30m)";
    uint64_t total = 0;
    size_t at = 0;
    char lastUnit = 0;
    while (at < text.size()) {
        uint64_t value = 0;
        if (!Digits(text, at, value)) Refuse(option, text, kWhat);
        uint64_t unit = 1;
        char name = 's';
        if (at < text.size()) {
            name = text[at++];
            unit = name == 'h' ? 3600 : name == 'm' ? 60 : name == 's' ? 1 : 0;
            if (unit == 0) Refuse(option, text, kWhat);
        } else if (lastUnit != 0) {
            Refuse(option, text, kWhat);  // "1h30": what the 30 are is a guess
        }
        // Largest unit first, each once: 1h30m, never 30m1h.
        const char* order = "hms";
        // name is one of the three letters by now, so strchr finds it, and a lower position means
        // a larger unit. An equal position is a repeated unit, as in "1h1h".
        if (lastUnit != 0 && std::strchr(order, name) <= std::strchr(order, lastUnit)) Refuse(option, text, kWhat);
        lastUnit = name;
        // 68 years at most: a steady clock's nanoseconds hold that much and more.
        constexpr uint64_t kMost = uint64_t{1} << 31;
        // The division comes first so that the product cannot overflow: with hours, kMost / 3600
        // is 596523, and 596524h stops here. total never exceeds kMost, so the sum fits in 64 bits
        // too.
        if (value > kMost / unit || total + value * unit > kMost) {
            throw UsageError(option + ": '" + text + "' is more than 68 years");
        }
        total += value * unit;
    }
    // Empty text never enters the loop; tested before the zero total, it gets the message that
    // shows the accepted forms.
    if (text.empty()) Refuse(option, text, kWhat);
    // Reached by "0" or "0h0m", which are well formed but add up to nothing.
    if (total == 0) throw UsageError(option + ": '" + text + "' is no time at all");
    return std::chrono::seconds(total);
}

uint64_t ParseByteCount(const std::string& option, const std::string& text, bool perSecond) {
    const std::string what = perSecond ? "a rate (500K, 20M, 1G per second)" : "a size (64K, 32M, 1G)";
    std::string rest = text;
    // A trailing "/s" is dropped for rates only: "20M/s" is read as "20M". For a size it stays on
    // and matches no suffix, so the text is refused.
    if (perSecond && rest.size() > 2 && rest.compare(rest.size() - 2, 2, "/s") == 0) rest.resize(rest.size() - 2);
    size_t at = 0;
    uint64_t value = 0;
    if (!Digits(rest, at, value)) Refuse(option, text, what);
    const std::string suffix = rest.substr(at);
    // Suffixes must match whole and in this case, so "1k" is refused. A bare letter and its "iB"
    // form are powers of 1024, the "B" form powers of 1000: 1K is 1024 bytes, 1KB is 1000.
    static const struct {
        const char* name;
        uint64_t factor;
    } kSuffixes[] = {
        {"", 1},
        {"B", 1},
        {"K", 1ull << 10},
        {"KiB", 1ull << 10},
        {"KB", 1000},
        {"M", 1ull << 20},
        {"MiB", 1ull << 20},
        {"MB", 1000000},
        {"G", 1ull << 30},
        {"GiB", 1ull << 30},
        {"GB", 1000000000},
        {"T", 1ull << 40},
        {"TiB", 1ull << 40},
        {"TB", 1000000000000},
    };
    for (const auto& entry : kSuffixes) {
        if (suffix != entry.name) continue;
        // Tested before multiplying, as the product would wrap: 16777215T still fits in 64 bits,
        // 16777216T is exactly 2^64 and is refused.
        if (value > UINT64_MAX / entry.factor) Refuse(option, text, what);
        if (value == 0) throw UsageError(option + ": '" + text + "' is zero");
        return value * entry.factor;
    }
    Refuse(option, text, what);
}

// Takes a class by name or number, with a level after a colon where the class has one:
// "best-effort:3" and "2:3" mean the same. Without a colon, find gives npos, substr takes the
// whole text, and level keeps the default of IoPriority.
IoPriority ParseIoPriority(const std::string& option, const std::string& text) {
    const size_t colon = text.find(':');
    const std::string name = text.substr(0, colon);
    IoPriority priority;
    static const struct {
        const char* name;
        const char* number;
        int ioClass;
    } kClasses[] = {
        {"none", "0", IoPriority::None},
        {"realtime", "1", IoPriority::Realtime},
        {"best-effort", "2", IoPriority::BestEffort},
        {"idle", "3", IoPriority::Idle},
    };
    bool known = false;
    for (const auto& entry : kClasses) {
        if (name == entry.name || name == entry.number) {
            priority.ioClass = entry.ioClass;
            known = true;
        }
    }
    if (!known) {
        throw UsageError(option + ": '" + text + "' is not one of idle, best-effort[:LEVEL], realtime[:LEVEL], none");
    }
    if (colon != std::string::npos) {
        // Any colon is refused for these two classes, even with nothing after it.
        if (priority.ioClass == IoPriority::Idle || priority.ioClass == IoPriority::None) {
            throw UsageError(option + ": '" + text + "': " + name + " takes no level");
        }
        priority.level = static_cast<int>(ParseNumber(option, text.substr(colon + 1), 0, 7));
    }
    return priority;
}

namespace {
// <linux/ioprio.h>'s packing, which glibc gives no wrapper for.
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassShift = 13;
}  // namespace

// None means leave the priority as it is, so it succeeds without a system call. Otherwise class
// and level are packed into one number: best-effort at level 4 is (2 << 13) | 4 = 16388. False
// means the kernel refused, with the reason in errno.
bool SetIoPriority(const IoPriority& priority) {
    if (priority.ioClass == IoPriority::None) return true;
    const int level = priority.ioClass == IoPriority::Idle ? 0 : priority.level;
    const int value = (priority.ioClass << kIoprioClassShift) | level;
    // The 0 stands for the caller itself, so no process id is needed.
    return syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, value) == 0;
}

std::string IoPriorityName(const IoPriority& priority) {
    switch (priority.ioClass) {
        case IoPriority::Realtime:
            return "realtime:" + std::to_string(priority.level);
        case IoPriority::BestEffort:
            return "best-effort:" + std::to_string(priority.level);
        case IoPriority::Idle:
            return "idle";
        default:
            return "none";
    }
}

// Asks the kernel for what is in force now, which may differ from what was requested, and unpacks
// class and level the opposite way to SetIoPriority.
std::string CurrentIoPriorityName() {
    const long value = syscall(SYS_ioprio_get, kIoprioWhoProcess, 0);
    if (value < 0) return "unknown";
    IoPriority priority;
    priority.ioClass = static_cast<int>(value >> kIoprioClassShift);
    priority.level = static_cast<int>(value & ((1 << kIoprioClassShift) - 1));
    return IoPriorityName(priority);
}

// One terminal among the three is enough to count as attended. isatty also gives 0 on an error, so
// a closed descriptor counts as no terminal.
bool Unattended() { return isatty(STDIN_FILENO) == 0 && isatty(STDOUT_FILENO) == 0 && isatty(STDERR_FILENO) == 0; }

// Assumes the rest goes at the average pace so far: 25 of 100 done in 10 seconds leaves 10 * 75 /
// 25 = 30 seconds. The 0.5 rounds to the nearest second.
std::optional<uint64_t> SecondsLeft(uint64_t done, uint64_t total, std::chrono::steady_clock::duration elapsed) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    // A done of 0 would divide by zero, and one above total would wrap the unsigned subtraction.
    // The last test holds back an estimate while both the time and the amount are too small to
    // show a pace.
    if (done == 0 || done > total || (seconds < 1.0 && done < (1u << 20))) return std::nullopt;
    return static_cast<uint64_t>(seconds * static_cast<double>(total - done) / static_cast<double>(done) + 0.5);
}

std::string ShortDuration(uint64_t seconds) {
    char text[48];
    if (seconds < 60) {
        std::snprintf(text, sizeof text, "%llu s", static_cast<unsigned long long>(seconds));
    } else if (seconds < 3600) {
        std::snprintf(text, sizeof text, "%llu min", static_cast<unsigned long long>((seconds + 30) / 60));
    } else {
        // Rounded to minutes before the split, so that a carry reaches the hours: 7199 seconds
        // become 120 minutes and print as "2 h 00 min".
        const uint64_t minutes = (seconds + 30) / 60;
        std::snprintf(text, sizeof text, "%llu h %02llu min", static_cast<unsigned long long>(minutes / 60),
                      static_cast<unsigned long long>(minutes % 60));
    }
    return text;
}

// The first source that gives an absolute path wins: the service manager's folder, the fixed one
// for root, XDG_STATE_HOME, then the home folder from HOME or the user database. An empty result
// means no place was found, and ResumePoint then keeps no file.
std::string StateFolder(uid_t uid) {
    // systemd's StateDirectory= may list several, separated by colons: the first is the unit's own.
    if (const char* state = std::getenv("STATE_DIRECTORY"); state && *state == '/') {
        std::string folder = state;
        return folder.substr(0, folder.find(':'));
    }
    if (uid == 0) return "/var/lib/tessaly";
    // The XDG rule: a relative value is no value.
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg == '/') return std::string(xdg) + "/tessaly";
    std::string home;
    if (const char* variable = std::getenv("HOME"); variable && *variable == '/') {
        home = variable;
    } else if (const passwd* entry = getpwuid(uid); entry && entry->pw_dir && *entry->pw_dir == '/') {
        home = entry->pw_dir;
    }
    return home.empty() ? std::string() : home + "/.local/state/tessaly";
}

// The file system's id as hex, which makes it plain text that can go into JSON as it is. Empty
// when statfs fails.
std::string VolumeIdentityOf(const std::string& path) {
    struct statfs info {};
    if (statfs(path.c_str(), &info) != 0) return {};
    std::string bytes(reinterpret_cast<const char*>(&info.f_fsid), sizeof info.f_fsid);
    return Hex(bytes);
}

ResumePoint::ResumePoint(std::string folder, uid_t uid, std::vector<std::string> paths,
                         std::vector<std::string> volumes)
    : folder_(std::move(folder)), uid_(uid), paths_(std::move(paths)), volumes_(std::move(volumes)) {
    // The file's name comes from the user and the paths in their order, so each set of arguments
    // has a point of its own. A path cannot contain a zero byte, so with it as separator "a", "bc"
    // and "ab", "c" give different keys. Changing how the key is built leaves earlier points
    // unfound.
    std::string key = std::to_string(uid_);
    for (const std::string& path : paths_) key += '\0' + path;
    char name[64];
    std::snprintf(name, sizeof name, "/defrag-%016llx.resume", static_cast<unsigned long long>(Fnv(key)));
    // With no folder, file_ stays empty, and Load, Save and Remove all test for that first.
    if (!folder_.empty()) file_ = folder_ + name;
}

// Gives a position only if the file passes every check below; otherwise nothing, with the reason
// in note. An empty note means there was simply nothing to resume.
std::optional<ResumePosition> ResumePoint::Load(std::string& note) const {
    note.clear();
    if (file_.empty()) return std::nullopt;
    // O_NOFOLLOW makes a symbolic link at this name fail to open, and O_NONBLOCK keeps a FIFO
    // there from holding up the run until a writer comes. The checks then use fstat on the open
    // descriptor, so they describe the very file that is read.
    const int fd = open(file_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) note = std::string("cannot be read: ") + std::strerror(errno);
        return std::nullopt;
    }
    struct stat status {};
    std::string text;
    // Only a small regular file of this user that nobody else may change is taken: what it names
    // decides which files this run moves first.
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != uid_ ||
        (status.st_mode & (S_IWGRP | S_IWOTH)) != 0 || status.st_size > (1 << 20)) {
        close(fd);
        note = "not a file of this user that only this user may change";
        return std::nullopt;
    }
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    close(fd);
    // With exceptions off, bad JSON gives a discarded value that is not an object. field then
    // returns null for each name, as it does for a missing one, and the type checks below refuse
    // it.
    const Json document = Json::parse(text, nullptr, false);
    auto field = [&](const char* name) { return document.is_object() ? document.value(name, Json()) : Json(); };
    if (field("program") != kProgram || field("resumeVersion") != kResumeVersion || !field("paths").is_array() ||
        !field("volumes").is_array() || !field("argument").is_number_unsigned() || !field("next").is_string()) {
        note = "not a resume point of this program";
        return std::nullopt;
    }
    std::vector<std::string> paths;
    for (const Json& path : field("paths")) {
        std::string bytes;
        if (!path.is_string() || !Unhex(path.get<std::string>(), bytes)) {
            note = "not a resume point of this program";
            return std::nullopt;
        }
        paths.push_back(std::move(bytes));
    }
    // The name is only a hash, so the full list is compared, order included: argument is an index
    // into it.
    if (paths != paths_) {
        note = "written for other paths";
        return std::nullopt;
    }
    // The same path can have another volume mounted on it since, and a position from the old one
    // would mean nothing there.
    if (field("volumes") != Json(volumes_)) {
        note = "written for another file system than the one mounted there now";
        return std::nullopt;
    }
    ResumePosition position;
    position.argument = field("argument").get<size_t>();
    // The index must lie within this run's paths, as the file could hold any number.
    if (position.argument >= paths_.size() || !Unhex(field("next").get<std::string>(), position.next)) {
        note = "not a resume point of this program";
        return std::nullopt;
    }
    return position;
}

// Writes the whole point to a temporary file and renames it over the old one, so a reader finds
// either the old or the new, never half of one. On false, error holds the reason.
bool ResumePoint::Save(const ResumePosition& position, std::string& error) const {
    if (file_.empty()) {
        error = "no folder for it (HOME is not set)";
        return false;
    }
    // The folder and those above it, as mkdir -p makes them; only this user's.
    for (size_t slash = folder_.find('/', 1);; slash = folder_.find('/', slash + 1)) {
        const std::string part = folder_.substr(0, slash);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            error = "cannot make " + part + ": " + std::strerror(errno);
            return false;
        }
        if (slash == std::string::npos) break;
    }
    Json document;
    document["program"] = kProgram;
    document["resumeVersion"] = kResumeVersion;
    Json paths = Json::array();
    // Paths may hold bytes that are not UTF-8, on which dump() would throw, so they and next are
    // stored as hex.
    for (const std::string& path : paths_) paths.push_back(Hex(path));
    document["paths"] = paths;
    document["volumes"] = volumes_;
    document["argument"] = position.argument;
    document["next"] = Hex(position.next);
    const std::string text = document.dump() + "\n";

    std::string temporary = file_ + ".XXXXXX";
    // mkostemp puts the real name into temporary itself, which rename and unlink then use. It
    // creates the file for this user alone, as Load demands, and in the same folder, since rename
    // cannot cross file systems.
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        error = "cannot write in " + folder_ + ": " + std::strerror(errno);
        return false;
    }
    // The contents must be on disk before the rename; otherwise a crash could leave the final name
    // on an empty file.
    bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
    // Kept now because close may overwrite errno.
    const int writeError = errno;
    written = close(fd) == 0 && written;
    if (!written || rename(temporary.c_str(), file_.c_str()) != 0) {
        error = std::string("cannot write ") + file_ + ": " + std::strerror(written ? errno : writeError);
        unlink(temporary.c_str());
        return false;
    }
    // The rename itself on disk, so that a power cut leaves the old point or the new one.
    if (const int folder = open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); folder >= 0) {
        fsync(folder);
        close(folder);
    }
    return true;
}

// Once removed, Load finds no file and reports no position and no note. A file that is already
// gone is no error here.
void ResumePoint::Remove() const {
    if (!file_.empty()) unlink(file_.c_str());
}

}  // namespace tessaly::cli
