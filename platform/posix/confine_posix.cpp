// Self-confinement on POSIX systems: on Linux, no new privileges and then a Landlock domain, asked of
// the kernel through its three system calls; elsewhere nothing.
#include "platform/confine.h"

#if defined(__linux__)

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

#include "platform/posix/posix_error.h"

namespace tb::platform {
namespace {

// Landlock's interface as the kernel defines it (include/uapi/linux/landlock.h). Written out here
// rather than taken from <linux/landlock.h>: the headers of older systems (Debian 12's) predate the
// network rules and the scopes, and a value never changes once a kernel has shipped it. What a kernel
// accepts is told by the ABI version it reports, and nothing beyond that version is ever passed.
namespace landlock {

#ifdef SYS_landlock_create_ruleset
constexpr long kSysCreateRuleset = SYS_landlock_create_ruleset;
constexpr long kSysAddRule = SYS_landlock_add_rule;
constexpr long kSysRestrictSelf = SYS_landlock_restrict_self;
#else
// One number on every architecture (the system calls came after the tables were unified).
constexpr long kSysCreateRuleset = 444;
constexpr long kSysAddRule = 445;
constexpr long kSysRestrictSelf = 446;
#endif

constexpr uint32_t kCreateRulesetVersion = 1U << 0;  // landlock_create_ruleset: report the ABI version

constexpr int kRulePathBeneath = 1;
constexpr int kRuleNetPort = 2;  // ABI 4

// Access rights to files (ABI 1 unless marked).
constexpr uint64_t kFsExecute = 1ULL << 0;
constexpr uint64_t kFsWriteFile = 1ULL << 1;
// 1 << 2 (read a file) and 1 << 3 (read a folder) are never handled: reading stays allowed.
constexpr uint64_t kFsRemoveDir = 1ULL << 4;
constexpr uint64_t kFsRemoveFile = 1ULL << 5;
constexpr uint64_t kFsMakeChar = 1ULL << 6;
constexpr uint64_t kFsMakeDir = 1ULL << 7;
constexpr uint64_t kFsMakeReg = 1ULL << 8;
constexpr uint64_t kFsMakeSock = 1ULL << 9;
constexpr uint64_t kFsMakeFifo = 1ULL << 10;
constexpr uint64_t kFsMakeBlock = 1ULL << 11;
constexpr uint64_t kFsMakeSym = 1ULL << 12;
constexpr uint64_t kFsRefer = 1ULL << 13;     // ABI 2: link or rename into another folder
constexpr uint64_t kFsTruncate = 1ULL << 14;  // ABI 3
constexpr uint64_t kFsIoctlDev = 1ULL << 15;  // ABI 5: ioctl on a device opened afterwards

// Access rights to the network (ABI 4).
constexpr uint64_t kNetBindTcp = 1ULL << 0;
constexpr uint64_t kNetConnectTcp = 1ULL << 1;

// Scopes (ABI 6): what the domain may no longer do to processes outside it.
constexpr uint64_t kScopeAbstractUnixSocket = 1ULL << 0;
constexpr uint64_t kScopeSignal = 1ULL << 1;

// Grows with the ABI; a kernel reads as much of it as it knows (the rest must be zero).
struct RulesetAttr {
  uint64_t handled_access_fs = 0;
  uint64_t handled_access_net = 0;  // ABI 4
  uint64_t scoped = 0;              // ABI 6
};

struct __attribute__((packed)) PathBeneathAttr {
  uint64_t allowed_access = 0;
  int32_t parent_fd = -1;
};

struct NetPortAttr {
  uint64_t allowed_access = 0;
  uint64_t port = 0;
};

// The file rights this program handles at a given ABI: every way to change or run a file, never
// reading it.
uint64_t HandledFs(int abi) {
  uint64_t rights = kFsExecute | kFsWriteFile | kFsRemoveDir | kFsRemoveFile | kFsMakeChar | kFsMakeDir |
                    kFsMakeReg | kFsMakeSock | kFsMakeFifo | kFsMakeBlock | kFsMakeSym;
  if (abi >= 2) rights |= kFsRefer;
  if (abi >= 3) rights |= kFsTruncate;
  if (abi >= 5) rights |= kFsIoctlDev;
  return rights;
}

// What the log does in its folder: creates its files, appends to them, and cuts a file back after a
// failed write. It never renames, removes or makes folders there (the folder exists beforehand).
uint64_t AllowedBelowWritableDir(int abi) {
  uint64_t rights = kFsWriteFile | kFsMakeReg;
  if (abi >= 3) rights |= kFsTruncate;
  return rights;
}

}  // namespace landlock

// A descriptor owned by one object and closed with it. Moving hands the ownership on.
class OwnedFd {
 public:
  explicit OwnedFd(int fd = -1) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;  // one owner per descriptor
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  void reset() {
    if (fd_ >= 0) (void)::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

// The ABI version of the kernel's Landlock, or why there is none.
Result<int> LandlockAbi() {
  const long abi = ::syscall(landlock::kSysCreateRuleset, nullptr, 0, landlock::kCreateRulesetVersion);
  if (abi >= 1) return static_cast<int>(abi);
  const int error = errno;
  if (error == ENOSYS) return Status::Error("the kernel has no Landlock");
  if (error == EOPNOTSUPP) return Status::Error("Landlock is disabled in this kernel");
  return PosixError("landlock_create_ruleset", error);
}

Status AddRule(int ruleset, int type, const void* attr, const std::string& what) {
  if (::syscall(landlock::kSysAddRule, ruleset, type, attr, 0U) != 0)
    return PosixError("landlock_add_rule " + what, errno);
  return Status::Ok();
}

// What goes into one ruleset.
struct RulesetPlan {
  landlock::RulesetAttr attr;
  uint64_t allowed_below_dir = 0;
  int dir_fd = -1;    // the writable folder, or -1: no file rule
  uint64_t port = 0;  // the port that may be connected to, or 0: no network rule
};

// A ruleset built from a plan, not yet in force, and how each of its rules went.
struct BuiltRuleset {
  OwnedFd fd;
  Status created;
  Status dir_rule;
  Status port_rule;
};

BuiltRuleset Build(const RulesetPlan& plan) {
  BuiltRuleset built;
  built.fd =
      OwnedFd(static_cast<int>(::syscall(landlock::kSysCreateRuleset, &plan.attr, sizeof plan.attr, 0U)));
  if (!built.fd.valid()) {
    built.created = PosixError("landlock_create_ruleset", errno);
    return built;
  }
  if (plan.dir_fd >= 0) {
    landlock::PathBeneathAttr beneath;
    beneath.allowed_access = plan.allowed_below_dir;
    beneath.parent_fd = plan.dir_fd;
    built.dir_rule = AddRule(built.fd.get(), landlock::kRulePathBeneath, &beneath, "folder");
  }
  if (plan.port != 0) {
    landlock::NetPortAttr port;
    port.allowed_access = landlock::kNetConnectTcp;
    port.port = plan.port;
    built.port_rule = AddRule(built.fd.get(), landlock::kRuleNetPort, &port, "port");
  }
  return built;
}

void ApplyLandlock(const ConfinementNeeds& needs, ConfinementReport& report) {
  Result<int> found = LandlockAbi();
  if (!found.ok()) {
    report.steps.push_back({"landlock", found.status()});
    return;
  }
  const int abi = found.value();
  // ABI 7 and later add audit controls and nothing this program would restrict: ask for ABI 6's.
  const int used = std::min(abi, 6);

  RulesetPlan plan;
  plan.attr.handled_access_fs = landlock::HandledFs(used);
  plan.allowed_below_dir = landlock::AllowedBelowWritableDir(used);
  if (used >= 4) plan.attr.handled_access_net = landlock::kNetBindTcp | landlock::kNetConnectTcp;
  if (used >= 6) plan.attr.scoped = landlock::kScopeAbstractUnixSocket | landlock::kScopeSignal;

  Status dir_status = Status::Ok();
  OwnedFd dir;
  if (needs.writable_dir.empty()) {
    dir_status = Status::Error("no folder given");
  } else {
    dir = OwnedFd(::open(needs.writable_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) dir_status = PosixError("open " + needs.writable_dir, errno);
  }
  plan.dir_fd = dir.get();

  const bool port_in_range = needs.tcp_port >= 1 && needs.tcp_port <= 65535;
  Status tcp_status = used >= 4 ? Status::Ok() : Status::Error("needs Landlock ABI 4");
  if (used >= 4 && port_in_range) plan.port = static_cast<uint64_t>(needs.tcp_port);

  BuiltRuleset built = Build(plan);
  if (built.created.ok() && !built.port_rule.ok()) {
    // Without its rule the host could not be reached, and confining never ends a run: a ruleset not
    // yet in force cannot be loosened, so build it again without the network.
    tcp_status = built.port_rule;
    plan.attr.handled_access_net = 0;
    plan.port = 0;
    built = Build(plan);
  }
  if (!built.created.ok()) {
    report.steps.push_back({"landlock", built.created});
    return;
  }
  if (dir_status.ok()) dir_status = built.dir_rule;

  Status restricted = Status::Ok();
  if (::syscall(landlock::kSysRestrictSelf, built.fd.get(), 0U) != 0) {
    restricted = PosixError("landlock_restrict_self", errno);
  }

  const std::string files = "landlock files (ABI " + std::to_string(abi) + "): " +
                            (dir_status.ok() ? "writes only below " + needs.writable_dir
                                             : "no writes anywhere, " + dir_status.text());
  report.steps.push_back({files, restricted});
  const std::string tcp =
      (port_in_range ? "landlock tcp: connect only to port " + std::to_string(needs.tcp_port)
                     : std::string("landlock tcp: no connect")) +
      ", no bind";
  report.steps.push_back({tcp, tcp_status.ok() ? restricted : tcp_status});
  report.steps.push_back({"landlock scopes: no signals or abstract sockets to outside",
                          used >= 6 ? restricted : Status::Error("needs Landlock ABI 6")});
}

}  // namespace

ConfinementReport ConfineProcess(const ConfinementNeeds& needs) {
  ConfinementReport report;
  // Without it an unprivileged process may not enter a Landlock domain; it also means no program
  // this process could start would gain privileges (set-user-id files, file capabilities).
  Status no_new_privs = Status::Ok();
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    no_new_privs = PosixError("prctl PR_SET_NO_NEW_PRIVS", errno);
  report.steps.push_back({"no new privileges", no_new_privs});
  ApplyLandlock(needs, report);
  return report;
}

}  // namespace tb::platform

#else  // other POSIX systems

namespace tb::platform {

ConfinementReport ConfineProcess(const ConfinementNeeds& /*needs*/) {
  ConfinementReport report;
  report.steps.push_back({"confinement", Status::Error("none on this system")});
  return report;
}

}  // namespace tb::platform

#endif
