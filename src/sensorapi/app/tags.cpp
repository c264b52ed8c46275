// The catalogue of tags: list, create, change, delete one and several.
#include "ctx/ctx.h"
#include "domain/errors.h"
#include "domain/records.h"
#include "domain/repo.h"
#include "lib/httputil/httputil.h"
#include "lib/sql/sql.h"
#include "lib/vxjson/describe.h"
#include "sensorapi/app/helpers.h"
#include "sensorapi/app/impl.h"
#include "sensorapi/tenant_check/tenant_check.h"

namespace tavrin::sensorapi::app {

namespace tc = tenant_check;

// Answers the tag requests by turning them into store calls, scoped to tenants. Listing asks for
// the tags of the session's tenant. The changing handlers read from the matched action whether the
// caller acts in the sharing form, decode the input, pass the tenant checks and only then write to
// the store. Each step that refuses returns its reply at once, so a later step can rely on the
// earlier ones. Store errors a handler does not expect are logged and answered as internal errors.
util::Status SensorAPI::Impl::getTags(webctx::Context& c) {
  auto& cc = customContext(c);
  auto tags = api.services_.DB->GetTags(cc.GetSessionTenantID());
  if (!tags) {
    logctl::Errorf("Failed to query database: %v", tags.error());
    return replyInternal(c);
  }
  cc.SetContentType(ctx::JSONContentTypeArray());
  return replyRecord(c, 200, *tags);
}

util::Status SensorAPI::Impl::addTag(webctx::Context& c) {
  auto& cc = customContext(c);
  const bool shared = matchedAction(c) == "edit_tags_shared";
  domain::Tag tag;
  if (util::Status reply; !decodeBody(c, tag, reply)) return reply;
  // Set after decoding, so the session's user replaces whatever the body held here.
  tag.CreatedBy = tag.UpdatedBy = cc.Username();
  if (tag.TenantID) {
    // Checked before validation: a body with an empty name and the tenant "shared" gets 403 from a
    // caller who may not share, not 400.
    if (auto refused = tc::checkCreatedTenantID(cc, *tag.TenantID, shared)) return replyHTTPError(c, *refused);
  } else {
    tag.TenantID = cc.GetSessionTenantID();
  }
  if (util::Status reply; !validRequest(c, tag, reply)) return reply;
  if (auto st = api.services_.DB->AddTag(tag); !st) {
    if (st.error().Is(domain::ErrConflict)) return httputil::Conflict(c, domain::UnwrapErrJoin(st.error()).Message());
    logctl::Errorf("Failed to add tag: %v", st.error());
    return replyInternal(c);
  }
  // The id is read from the record after AddTag, which takes it by reference and fills it in.
  return httputil::CreatedOK(c, tag.ID);
}

util::Status SensorAPI::Impl::updateTag(webctx::Context& c) {
  auto& cc = customContext(c);
  const bool shared = matchedAction(c) == "edit_tags_shared";
  domain::Tag tag;
  if (util::Status reply; !decodeBody(c, tag, reply)) return reply;
  int64_t id = 0;
  if (util::Status reply; !parseIDParam(c, id, reply)) return reply;
  // The id in the path decides which tag is changed, whatever id the body held.
  tag.ID = id;
  tag.UpdatedBy = cc.Username();
  if (util::Status reply; !validRequest(c, tag, reply)) return reply;
  // This checks the tag as stored, the check below the tenant it is to move to; both must pass.
  // The last argument is false here, so an unknown id is refused with 404. The deletes pass true
  // and carry on to answer 204.
  auto v = tc::checkResourceTenantID(cc, *api.services_.DB, shared, "tag", std::to_string(id), false, false);
  if (v.error) return replyHTTPError(c, *v.error);
  if (tag.TenantID)
    if (auto refused = tc::checkUpdatedTenantID(cc, *tag.TenantID, shared)) return replyHTTPError(c, *refused);
  if (auto st = api.services_.DB->UpdateTag(tag); !st) {
    // The store has rules of its own: a move to another tenant the session can reach passes the
    // checks above and is still refused here, since a tag can only be promoted to shared.
    if (st.error().Is(domain::ErrForbidden)) return httputil::Forbidden(c, domain::UnwrapErrJoin(st.error()).Message());
    if (st.error().Is(domain::ErrConflict)) return httputil::Conflict(c, domain::UnwrapErrJoin(st.error()).Message());
    logctl::Errorf("Failed to update tag: %v", st.error());
    return replyInternal(c);
  }
  return httputil::OK(c, "OK");
}

util::Status SensorAPI::Impl::deleteTag(webctx::Context& c) {
  auto& cc = customContext(c);
  const bool shared = matchedAction(c) == "edit_tags_shared";
  int64_t id = 0;
  if (util::Status reply; !parseIDParam(c, id, reply)) return reply;
  auto v = tc::checkResourceTenantID(cc, *api.services_.DB, shared, "tag", std::to_string(id), false, true);
  if (v.error) return replyHTTPError(c, *v.error);
  // No matching row counts as success, so repeating a delete gives 204 again.
  if (auto st = api.services_.DB->DeleteTag(id); !st && !st.error().Is(sql::ErrNoRows)) {
    logctl::Errorf("Failed to delete tag: %v", st.error());
    return replyInternal(c);
  }
  return c.NoContent(204);
}

util::Status SensorAPI::Impl::deleteTags(webctx::Context& c) {
  auto& cc = customContext(c);
  const bool shared = matchedAction(c) == "edit_tags_shared";
  domain::IDList ids;
  if (util::Status reply; !decodeBody(c, ids, reply)) return reply;
  // Every id is checked before the first delete, so one refused id leaves all the listed tags in
  // place. Merging the check into the delete would lose that. An empty list skips the loop and
  // still ends in 204.
  for (int64_t id : ids) {
    auto v = tc::checkResourceTenantID(cc, *api.services_.DB, shared, "tag", std::to_string(id), false, true);
    if (v.error) return replyHTTPError(c, *v.error);
  }
  if (auto st = api.services_.DB->DeleteTags(ids); !st && !st.error().Is(sql::ErrNoRows)) {
    logctl::Errorf("Failed to delete tag: %v", st.error());
    return replyInternal(c);
  }
  return c.NoContent(204);
}

namespace {

using vxjson::SchemaOf;
// What these handlers bind and answer, for the API document.
const bool kTagsBodies = Bodies().Add({
     {"getTags", nullptr, {{200, SchemaOf<std::vector<domain::Tag>>}}},
     {"addTag", SchemaOf<domain::Tag>, {{200, SchemaOf<httputil::CreatedResp>}}},
     {"updateTag", SchemaOf<domain::Tag>, {{200, SchemaOf<httputil::MessageResp>}}},
     {"deleteTags", SchemaOf<domain::IDList>, {{204, nullptr}}},
     {"deleteTag", nullptr, {{204, nullptr}}},
});

}  // namespace

}  // namespace tavrin::sensorapi::app
