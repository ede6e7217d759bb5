// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// What tessaly-defrag needs for a run that a timer starts and nobody watches: a time limit and a
// rate in the forms administrators write them, the I/O priority, the estimate of the time left,
// and the resume point that lets the next run go on where this one stopped.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessaly::cli {

// 90, 90s, 10m, 2h, 1h30m, 2m30s: seconds when no unit is given, as xfs_fsr -t takes them; a
// usage error naming the option otherwise, or for nothing at all.
std::chrono::seconds ParseDuration(const std::string& option, const std::string& text);
// 500K, 20M, 1G, 1T, 4096 (bytes); K, M, G, T are powers of 1024, KB, MB, GB, TB of 1000, as du
// reads them; an optional "/s" after. Zero and anything else are usage errors.
uint64_t ParseByteCount(const std::string& option, const std::string& text, bool perSecond);

// The I/O scheduling class, as ioprio_set(2) and ionice(1) name them.
struct IoPriority {
    enum Class : int { None = 0, Realtime = 1, BestEffort = 2, Idle = 3 };
    int ioClass = None;
    int level = 4;  // 0 (first) to 7, for realtime and best-effort
};
// CLASS[:LEVEL], CLASS being none, realtime, best-effort or idle (or ionice's 0 to 3); a usage
// error otherwise ("idle" takes no level).
IoPriority ParseIoPriority(const std::string& option, const std::string& text);
// Sets this process's I/O priority; false with errno when the kernel refuses (realtime needs
// CAP_SYS_ADMIN or CAP_SYS_NICE).
bool SetIoPriority(const IoPriority& priority);
// "idle", "best-effort:4", "none": as --ionice takes it.
std::string IoPriorityName(const IoPriority& priority);
// The process's I/O priority as the kernel has it now.
std::string CurrentIoPriorityName();
// A run that nobody watches: none of standard input, output and error is a terminal (cron, a
// systemd timer, at). Such a run takes the idle class unless --ionice says otherwise.
bool Unattended();

// Seconds left for the bytes not yet done at the rate seen so far, once a second of work or a
// megabyte has shown that rate; nothing before.
std::optional<uint64_t> SecondsLeft(uint64_t done, uint64_t total, std::chrono::steady_clock::duration elapsed);
// "45 s", "12 min", "2 h 05 min": the estimate as a person reads it.
std::string ShortDuration(uint64_t seconds);

// Where a run's resume points live: $STATE_DIRECTORY (systemd's StateDirectory=) if set, else
// /var/lib/tessaly for root and $XDG_STATE_HOME/tessaly (~/.local/state/tessaly) for others.
std::string StateFolder(uid_t uid);

// Where a stopped run would have gone on: the index of the PATH it was at, and the first file in
// that PATH, in byte order of its full path, that it had not finished (empty: the PATH's start).
struct ResumePosition {
    size_t argument = 0;
    std::string next;
};

// One resume point, keyed by the user and the PATHs given (resolved, in order); it is kept with
// each PATH's file system, so that one written for what is now another disk is left unused.
class ResumePoint {
public:
    ResumePoint(std::string folder, uid_t uid, std::vector<std::string> paths, std::vector<std::string> volumes);

    [[nodiscard]] const std::string& file() const { return file_; }
    // The position, or nothing: no point, or one not to use, why said in note ("" when there
    // was none at all).
    std::optional<ResumePosition> Load(std::string& note) const;
    // Written atomically (a new file renamed over the old one); false with the reason.
    bool Save(const ResumePosition& position, std::string& error) const;
    void Remove() const;

private:
    std::string folder_;
    uid_t uid_;
    std::vector<std::string> paths_;
    std::vector<std::string> volumes_;
    std::string file_;
};

// The identity of the file system that holds path, stable across mounts and reboots (statfs's
// f_fsid), as hex; empty when it cannot be asked.
std::string VolumeIdentityOf(const std::string& path);

}  // namespace tessaly::cli
