// What Linux can tell about a port that failed to open or was just opened.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "serial/ports_linux.h"

namespace boardflash {

namespace fs = std::filesystem;

namespace {

// A group's name and its listed members, as one line of the group file gives them.
struct GroupEntry {
    std::string name;
    std::vector<std::string> members;
};

// The group's line in the group file ("dialout:x:20:alice,bob").
GroupEntry groupEntry(const fs::path& groupFile, unsigned gid) {
    // A group file that cannot be opened reads no lines and falls through to the bare-number
    // entry.
    std::ifstream in(groupFile);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> fields;
        std::stringstream split(line);
        for (std::string field; std::getline(split, field, ':');) {
            fields.push_back(field);
        }
        // A line with fewer than three fields is skipped; the gid is matched as decimal text in
        // the third field.
        if (fields.size() < 3 || fields[2] != std::to_string(gid)) {
            continue;
        }
        GroupEntry entry{fields[0], {}};
        // A missing or empty fourth field leaves the member list empty.
        std::stringstream members(fields.size() > 3 ? fields[3] : "");
        for (std::string member; std::getline(members, member, ',');) {
            entry.members.push_back(member);
        }
        return entry;
    }
    // An unknown gid is named by its number, such as "20", so the hints still have a group to
    // show.
    return GroupEntry{std::to_string(gid), {}};
}

std::string modeText(unsigned mode) {
    // The type letter is c, d or -, so mode 020660 reads "crw-rw----".
    std::string text = S_ISCHR(mode) ? "c" : S_ISDIR(mode) ? "d" : "-";
    const char* letters = "rwxrwxrwx";
    for (int bit = 0; bit < 9; ++bit) {
        // 0400 >> bit walks from owner read (bit 0, 0400) down to others' execute (bit 8, 0001),
        // pairing each bit with its letter.
        text += (mode & (0400u >> bit)) != 0 ? letters[bit] : '-';
    }
    return text;
}

Identity currentIdentity() {
    Identity me;
    const passwd* user = ::getpwuid(::geteuid());
    me.user = user != nullptr ? user->pw_name : std::to_string(::geteuid());
    // getgroups(0, nullptr) returns the count; a negative result sizes the list to zero, and a
    // failing second call leaves it empty. The effective group is appended because getgroups need
    // not include it.
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
    const int count = ::getgroups(static_cast<int>(groups.size()), groups.data());
    groups.resize(static_cast<std::size_t>(std::max(count, 0)));
    groups.push_back(::getegid());
    me.groups.assign(groups.begin(), groups.end());
    return me;
}

std::string holderText(const PortHolder& holder) {
    return "PID " + std::to_string(holder.pid) + " (" + holder.program + ")";
}

std::vector<Note> busyHints(const std::string& port, const SystemPaths& paths, long self) {
    const std::vector<PortHolder> holders = holdersOf(port, paths.proc, self);
    // The exclusive flag belongs to the line, not to a descriptor: a run that
    // was killed cannot clear it, and it stays for as long as the other side
    // (a bridge, the virtual board) keeps the line open. Only root may open
    // the port past it.
    if (holders.empty()) {
        // No visible holder: the hints point at an exclusive flag left on the line and at looking
        // with fuser as root.
        return {
            {"hint", "no process this user can see has " + port +
                         " open: an earlier run was probably killed while it held the port, and its exclusive flag "
                         "stayed; re-plugging the adapter (or restarting the bridge or virtual board on its other "
                         "side) frees it"},
            {"hint", "if another user's program holds it, fuser -v " + port + " run as root names it"},
        };
    }
    std::vector<Note> hints;
    for (const PortHolder& holder : holders) {
        hints.push_back({"hint", port + " is held by " + holderText(holder) + ": close that program and try again"});
    }
    const bool modemManager = std::any_of(holders.begin(), holders.end(),
                                          [](const PortHolder& h) { return h.program == "ModemManager"; });
    if (modemManager) {
        // The rule matches the kernel name by default, so "/dev/ttyACM0" gives KERNEL=="ttyACM0";
        // if the port is listed as USB, the rule switches to its vendor and product IDs.
        std::string match = "KERNEL==\"" + fs::path(port).filename().string() + "\"";
        for (const PortInfo& info : listPorts(paths)) {
            if (info.device == port && info.usb) {
                match = "ATTRS{idVendor}==\"" + info.vendorId + "\", ATTRS{idProduct}==\"" + info.productId + "\"";
            }
        }
        hints.push_back({"hint", "ModemManager probes new serial devices; make it leave this one alone with a udev rule "
                                 "in /etc/udev/rules.d/99-boardflash.rules: " +
                                     match + ", ENV{ID_MM_DEVICE_IGNORE}=\"1\""});
        hints.push_back({"hint", "a commented example that also gives group dialout access to the adapter: " +
                                     std::string(udevRuleExample)});
    }
    return hints;
}

}  // namespace

// The checks run in order: group lacks read or write access, the process already has the group,
// the user is listed in the group file, and otherwise a hint to add the user to the group.
std::vector<Note> permissionHints(const std::string& device, unsigned mode, unsigned group, const Identity& me,
                                  const fs::path& groupFile) {
    const GroupEntry entry = groupEntry(groupFile, group);
    const std::string shown = device + " (" + modeText(mode) + ", group " + entry.name + ")";
    if ((mode & S_IRGRP) == 0 || (mode & S_IWGRP) == 0) {
        return {{"hint", shown + " gives its group no read and write access: only its owner may open it"}};
    }
    // When the process already has the group, the mode is not what refuses, so no hint is given.
    if (std::find(me.groups.begin(), me.groups.end(), group) != me.groups.end()) {
        return {};  // the group would do: something beyond the mode refuses
    }
    // Listed in the group file but absent from the process's groups: the membership was added
    // after this login began.
    if (std::find(entry.members.begin(), entry.members.end(), me.user) != entry.members.end()) {
        return {{"hint", me.user + " is in group " + entry.name + ", but this login began before that: log out and in "
                                    "again (or start a shell with: newgrp " + entry.name + ")"}};
    }
    return {
        {"hint", shown + ": add " + me.user + " to the group with: sudo usermod -aG " + entry.name + " " + me.user},
        {"hint", "then log out and in again: a new group takes effect with the next login"},
    };
}

std::vector<Note> portHints(PortFault fault, const std::string& port, const SystemPaths& paths, long self) {
    // Only missing, busy and denied ports get hints; any other fault gets none.
    switch (fault) {
        case PortFault::notFound:
            return presentPortHints(listPorts(paths),
                                    "no serial ports are present: is the board plugged in? (dmesg shows what the "
                                    "kernel saw)");
        case PortFault::inUse:
            return busyHints(port, paths, self);
        case PortFault::accessDenied: {
            struct stat status {};
            // If the port cannot be stat'ed, there is no mode or group to reason about, so no
            // hints are given.
            if (::stat(port.c_str(), &status) != 0) {
                return {};
            }
            return permissionHints(port, status.st_mode, status.st_gid, currentIdentity(), paths.groups);
        }
        default:
            return {};
    }
}

std::vector<Note> openedPortNotes(const std::string& port, const SystemPaths& paths, long self) {
    std::vector<Note> notes;
    // Every other process that holds the port open adds one warning.
    for (const PortHolder& holder : holdersOf(port, paths.proc, self)) {
        notes.push_back({"warning", port + " is also open in " + holderText(holder) +
                                        ", which holds no lock: it may take the board's replies"});
    }
    if (const std::optional<int> latency = latencyTimer(port, paths)) {
        notes.push_back({"note", port + ": the adapter's latency timer is " + std::to_string(*latency) + " ms"});
        // Only a timer above 2 ms adds the udev hint: 16 ms gives both lines, while 1 or 2 ms
        // gives only the note.
        if (*latency > 2) {
            notes.push_back({"hint", "the adapter holds each short reply up to " + std::to_string(*latency) +
                                         " ms; set its latency timer to 1 ms with a udev rule in "
                                         "/etc/udev/rules.d/99-usb-serial-latency.rules: ACTION==\"add\", "
                                         "SUBSYSTEM==\"usb-serial\", DRIVER==\"ftdi_sio\", ATTR{latency_timer}=\"1\""});
        }
    }
    return notes;
}

// Uses the running system's paths and this process's own PID as self.
std::vector<Note> portHints(PortFault fault, const std::string& port) {
    return portHints(fault, port, systemPaths(), ::getpid());
}

std::vector<Note> openedPortNotes(const std::string& port) {
    return openedPortNotes(port, systemPaths(), ::getpid());
}

}  // namespace boardflash
