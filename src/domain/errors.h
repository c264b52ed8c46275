// The domain's error values. Callers compare them by identity (Error::Is),
// also when they sit inside a joined or wrapped error.
#pragma once

#include "lib/util/error.h"

namespace tavrin::domain {

inline const util::Error ErrNoMetadata = util::Error::Sentinel("no metadata for sensor");
inline const util::Error ErrNotFound = util::Error::Sentinel("not found");
inline const util::Error ErrNoName = util::Error::Sentinel("name may not be blank");
inline const util::Error ErrUnassignedGroupRO = util::Error::Sentinel("the \"UNASSIGNED\" group is read-only");
inline const util::Error ErrValidation = util::Error::Sentinel("validation error");
inline const util::Error ErrInternal = util::Error::Sentinel("unexpected failure - check Tavrin server logs");
inline const util::Error ErrConflict = util::Error::Sentinel("conflict error");
inline const util::Error ErrForbidden = util::Error::Sentinel("forbidden");
inline const util::Error ErrBadRequest = util::Error::Sentinel("bad request");
inline const util::Error ErrHistoryUsernameNotUnique =
    util::Error::Sentinel("the username has been used within the configured uniqueness retention period");
inline const util::Error ErrSensorTemporarilyUnavailable = util::Error::Sentinel("sensor temporarily unavailable");
inline const util::Error ErrUpgradeFailed = util::Error::Sentinel("upgrade failed");
inline const util::Error ErrInvalidSearchParam = util::Error::Sentinel("invalid search parameter");
// A sensor with a live link, which a delete must not take from under it.
inline const util::Error ErrSensorInUse = util::Error::Sentinel("sensor is in use");

// The first of the errors that `err` joins (util::Error::Join, or a
// message wrapping several errors with %w); `err` itself when it joins none
// or wraps a single cause. The REST layer reports a joined failure by it.
util::Error UnwrapErrJoin(const util::Error& err);

}  // namespace tavrin::domain
