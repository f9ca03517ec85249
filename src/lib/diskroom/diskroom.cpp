/*
 * Turns a run of failed saves into one state under the lock. The first refusal stores its phrase
 * and cause, logs them and tells the receiver; later ones only repeat the notice, and Wrote clears
 * the state.
 */
#include "lib/diskroom/diskroom.hpp"

#include <cerrno>

#include "lib/base/gofmt.hpp"
#include "lib/base/sync.hpp"

namespace qm::diskroom {

bool DiskFull(const Error& err) { return base::HasErrno(err, ENOSPC) || base::HasErrno(err, EDQUOT); }

bool ReadOnly(const Error& err) { return base::HasErrno(err, EROFS); }

std::string Watch::sentence() const {
  if (readOnly_)
    return base::Sprintf(
        "The disk holding %s is read-only, so Quillmere could not save %s. It goes on, and saves again once the disk "
        "takes writes.",
        dir_, what_);
  return base::Sprintf(
      "The disk holding %s is full, so Quillmere could not save %s. Free some space: Quillmere saves again once there "
      "is room.",
      dir_, what_);
}

void Watch::tell() {
  // The time is noted even without a receiver, so the repeat interval runs from here either way.
  told_ = now_.Now();
  if (tell_) tell_(Notice{std::string(Kind), sentence()});
}

void Watch::Tell(Receiver r) {
  base::Lock l(mu_);
  tell_ = std::move(r);
  if (inForce_) tell();
}

bool Watch::Refused(std::string_view what, const Error& err) {
  bool readOnly = ReadOnly(err);
  // Other errors leave the watch unchanged, and false hands them back to the caller.
  if (!readOnly && !DiskFull(err)) return false;
  base::Lock l(mu_);
  if (inForce_) {
    if (now_.Now() - told_ < Repeat) return true;
    // Repeats the stored phrase and cause, even if this failure concerns another store or error.
    tell();
    return true;
  }
  inForce_ = true;
  // Both fields must be set before sentence() reads them below.
  what_ = std::string(what);
  readOnly_ = readOnly;
  log_.Printf("diskroom: %s (%v)", sentence(), err);
  tell();
  return true;
}

void Watch::Wrote() {
  base::Lock l(mu_);
  if (!inForce_) return;
  inForce_ = false;
  what_.clear();
  readOnly_ = false;
  log_.Printf("diskroom: the disk holding %s takes writes again", dir_);
  if (tell_) tell_(Notice{std::string(Kind), ""});
}

bool Refused(Watch* w, std::string_view what, const Error& err) { return w && w->Refused(what, err); }

void Wrote(Watch* w) {
  if (w) w->Wrote();
}

void Tell(Watch* w, Receiver r) {
  if (w) w->Tell(std::move(r));
}

}  // namespace qm::diskroom
