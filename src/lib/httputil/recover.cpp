/*
 * Turns exceptions thrown by a request handler into HTTP replies. Middleware wraps a handler
 * through Handler, and both capture copies, so the guard does not depend on the objects it was
 * made from. On a request ProcessRecovery runs the chain inside a try block and sorts a throw by
 * type: the two kinds that carry a status go through Reply, the rest reach AnswerOther. A failure
 * that the chain returns instead of throwing passes out unchanged.
 */
#include "lib/httputil/recover.h"

#include <cxxabi.h>

#include "lib/httputil/httputil.h"
#include "lib/logctl/logger.h"
#include "lib/util/logsafe.h"
#include "lib/util/text.h"
#include "lib/vxexception/vxexception.h"

namespace tavrin::httputil {

namespace {

// {"message": text} with the status; HEAD gets the status and headers only.
void Reply(webctx::Context& c, int status, std::string_view message) {
  util::Status st = ErrorJSON(c, status, MessageBody(message));
  // A reply that fails is only logged; ProcessRecovery still returns success.
  if (!st) logctl::Errorf("Sending the reply for call %v failed: %v", util::LogSafeTarget(c.RequestURI()), st.error());
}

void AnswerException(webctx::Context& c, const vxexception::Exception& e) {
  int status = e.HTTPStatusCode();
  logctl::Debugf("Returning status code %v for call %v: %v", status, util::LogSafeTarget(c.RequestURI()), e.Error());
  Reply(c, status, e.Error());
}

void AnswerHTTPError(webctx::Context& c, const webctx::HTTPError& he) {
  logctl::Debugf("Returning status code %v for call %v: %v", he.Code(), util::LogSafeTarget(c.RequestURI()),
                 he.Error());
  Reply(c, he.Code(), he.MessageText());
}

// Anything else: log it with the stack and let the framework's error handler
// answer.
void AnswerOther(webctx::Context& c, const util::Error& err) {
  logctl::Printf("[PANIC RECOVER] %v %s\n", err, vxexception::CurrentStack(4096));
  HTTPErrorHandler(err, c);
}

}  // namespace

util::Status RecoverConfig::ProcessRecovery(webctx::Context& c, const webctx::Handler& next) const {
  if (Skipper && Skipper(c)) return next(c);
  try {
    return next(c);
  } catch (const abi::__forced_unwind&) {
    throw;  // thread cancellation must go on unwinding
  } catch (const vxexception::Exception& e) {
    AnswerException(c, e);
  } catch (const webctx::HTTPError& he) {
    AnswerHTTPError(c, he);
  } catch (const util::Error& err) {
    // A util::Error can wrap one of the two status-carrying types. Looking inside it keeps a 401
    // thrown as an Error from being answered as a 500.
    if (const auto* e = err.As<vxexception::Exception>())
      AnswerException(c, *e);
    else if (const auto* he = err.As<webctx::HTTPError>())
      AnswerHTTPError(c, *he);
    else
      AnswerOther(c, err);
  } catch (const std::exception& ex) {
    AnswerOther(c, util::Error(ex.what()));
  } catch (const std::string& s) {
    AnswerOther(c, util::Error(s));
  } catch (const char* s) {
    // A null pointer can be thrown as a const char*, and building a string from it would be
    // undefined.
    AnswerOther(c, util::Error(s != nullptr ? s : "<nil>"));
  } catch (...) {
    AnswerOther(c, util::Error("unknown exception"));
  }
  return util::Ok();
}

webctx::Handler RecoverConfig::Handler(webctx::Handler next) const {
  return [cfg = *this, next = std::move(next)](webctx::Context& c) { return cfg.ProcessRecovery(c, next); };
}

webctx::Middleware RecoverConfig::Middleware() const {
  return [cfg = *this](webctx::Handler next) { return cfg.Handler(std::move(next)); };
}

}  // namespace tavrin::httputil
