/*
 * Keeps changes by different users from overlapping while CommonCriteriaEnable is on. One
 * process-wide record holds the current user and a count of holds. Serialized claims it before
 * running the wrapped handler and gives it back afterwards, while Take adds a hold that lasts
 * until Clear. Both ways back end in DecrementLocked, which frees the user once the count reaches
 * zero.
 */
#include "security/commoncriteria/commoncriteria.h"

#include <shared_mutex>

#include "lib/httputil/httputil.h"
#include "lib/logctl/logctl.h"
#include "lib/vxsync/reentrant.h"
#include "serversettings/serversettings.h"

namespace tavrin::security::commoncriteria {

namespace {

struct Lock {
  std::shared_mutex exclusiveWriter;
  std::optional<user> currentChangeUser;  // guarded by exclusiveWriter
  int64_t currentLockHeldCount = 0;       // guarded by exclusiveWriter
};

// Allocated once and never destroyed, so it stays usable during static destruction at exit.
Lock& L() {
  static Lock* l = new Lock();
  return *l;
}

bool ModeOn() { return serversettings::Get()->CommonCriteriaEnable.Value(); }

// Under the exclusive lock.
void DecrementLocked(Lock& l) {
  --l.currentLockHeldCount;
  logctl::Debugf("currentChangeUser=%v currentLockHeldCount after decrement=%v",
                 l.currentChangeUser ? l.currentChangeUser->UsernameField : std::string("<nil>"),
                 l.currentLockHeldCount);
  if (l.currentLockHeldCount == 0) l.currentChangeUser.reset();
  if (l.currentLockHeldCount < 0) logctl::Errorf("currentLockHeldCount < 0: This should never happen!");
}

void Release() {
  Lock& l = L();
  auto h = vxsync::NewLocker(l.exclusiveWriter, "common-criteria");
  h.LockExclusive();
  DecrementLocked(l);
}

// Destroying a Holder leaves the count unchanged; the hold is given back by Clear.
class Holder : public LockHolder {
 public:
  explicit Holder(bool held) : held_(held) {}
  ~Holder() override = default;
  void Clear() override {
    Lock& l = L();
    auto h = vxsync::NewLocker(l.exclusiveWriter, "common-criteria");
    h.LockExclusive();
    // Tested under the lock, so a second Clear, or one on a Holder made with the mode off, changes
    // nothing.
    if (!held_) return;
    held_ = false;
    DecrementLocked(l);
  }

 private:
  bool held_;  // guarded by the lock
};

}  // namespace

const util::Error& ErrCommonCritera() {
  static const util::Error err = webctx::HTTPError(409, std::string(kConcurrentChangeMessage)).ToError();
  return err;
}

webctx::Handler Serialized(webctx::Handler next) {
  return [next = std::move(next)](webctx::Context& c) -> util::Status {
    if (!ModeOn()) return next(c);
    webctx::IdentityValues id = webctx::IdentityOf(c);
    user author;
    author.UsernameField = id.Username;
    author.AuthenticatorField = id.Authenticator;
    author.RemoteAddressField = id.RemoteAddress;
    author.AddressChainField = id.AddressForwardingChain;
    {
      Lock& l = L();
      auto h = vxsync::NewLocker(l.exclusiveWriter, "common-criteria");
      h.LockExclusive();
      if (!l.currentChangeUser) {
        l.currentChangeUser = author;
      } else if (!l.currentChangeUser->SameUser(author)) {
        // Unlocked first, so that answering the refused client does not hold up others.
        h.Unlock();
        logctl::Warnf("Concurrent change is not possible by user '%v' due to common criteria mode",
                      author.UsernameField);
        httputil::HTTPErrorHandler(ErrCommonCritera(), c);
        return util::Fail(ErrCommonCritera());
      }
      ++l.currentLockHeldCount;
    }
    // Declared after the increment, so a refused request never decrements. The destructor also
    // runs when next throws, and it still releases if the mode is switched off meanwhile.
    struct Releaser {
      ~Releaser() { Release(); }
    } release_on_exit;
    return next(c);
  };
}

std::unique_ptr<LockHolder> Take() {
  if (!ModeOn()) return std::make_unique<Holder>(false);
  Lock& l = L();
  auto h = vxsync::NewLocker(l.exclusiveWriter, "common-criteria");
  h.LockExclusive();
  // The user is left as recorded. If A's request counts 1 and Take makes it 2, the request's end
  // leaves 1, and B is refused until Clear.
  ++l.currentLockHeldCount;
  return std::make_unique<Holder>(true);
}

State CurrentState() {
  Lock& l = L();
  auto h = vxsync::NewLocker(l.exclusiveWriter, "common-criteria");
  h.LockExclusive();
  // Count and user are copied under one lock, so they belong together.
  return State{l.currentLockHeldCount, l.currentChangeUser};
}

}  // namespace tavrin::security::commoncriteria
