// Stored notifications: written in UTC, handed once to the notifier after
// they are committed, dismissed by operators, and deleted by the groomer
// once older than their lifetime.

#include <fmt/core.h>

#include "domain/services.h"
#include "lib/logctl/logctl.h"
#include "lib/logctl/logger.h"
#include "lib/vxjson/codec.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"

namespace tavrin::sensordb {

namespace {

// The column order has to match the argument order of the Scan call in ScanNotification. Callers
// append their own WHERE or ORDER BY.
constexpr std::string_view kNotificationColumns =
    "SELECT UUID, Type, Severity, Message, Properties, TimeStamp, Dismissed FROM Notification";

// Properties goes through a generic value because the column may hold text, a blob or null. Null
// leaves the column value at its default, and types other than text and blob are converted to a
// string first.
util::Status ScanNotification(sql::SQLQueryResult& r, domain::Notification& n) {
  sql::Value properties;
  if (auto st = r.Scan(n.UUID, n.Type, n.Severity, n.Message, properties, n.TimeStamp, n.Dismissed); !st) return st;
  vxjson::ColumnValue column;
  if (properties.type() == sql::Value::Type::Text)
    column = properties.text();
  else if (properties.type() == sql::Value::Type::Blob)
    column = properties.blob();
  else if (!properties.is_null())
    column = properties.String();
  return vxjson::Scan(n.Properties, column);
}

}  // namespace

// Guarded by its own mutex rather than the store lock, so replacing the notifier doesn't wait for
// store reads or writes.
void SensorDB::SetNotifier(std::shared_ptr<domain::NotificationDeliveryService> notifier) {
  std::lock_guard g(notifier_mu_);
  notifier_ = std::move(notifier);
}

// Returns a shared copy, so the caller can use the notifier after the mutex is released, even if
// another one is set meanwhile.
std::shared_ptr<domain::NotificationDeliveryService> SensorDB::notifier() {
  std::lock_guard g(notifier_mu_);
  return notifier_;
}

util::Status SensorDB::CreateNotification(const domain::Notification& notification) {
  // Encoded before the lock is taken, so properties that can't be encoded fail without holding up
  // other users of the store.
  auto properties = vxjson::Value(notification.Properties);
  if (!properties) return util::Fail(properties.error());
  // Held until the function returns, so the Notify call below runs under it as well.
  WriteHold hold(lock_);
  auto st = sql::RunInTx(*db_, [&](sql::SmarterTx& tx) {
    // Dismissed is written as 0 whatever the passed notification says.
    tx.Exec(
        "INSERT INTO Notification (UUID, Type, Severity, Message, Properties, TimeStamp, Dismissed) "
        "VALUES (?, ?, ?, ?, ?, ?, 0)",
        {notification.UUID, notification.Type, notification.Severity, notification.Message, *properties,
         notification.TimeStamp});
    tx.Commit();
  });
  if (!st) return st;
  // Handed over only once stored: a refused insert is never delivered.
  if (auto n = notifier())
    if (auto sent = n->Notify(notification); !sent)
      logctl::Warnf("Failed to queue notification for external delivery: %v", sent.error());
  // A failed hand-over is only logged: the row is already committed, so the caller still gets
  // success.
  return util::Ok();
}

util::Result<domain::Notification> SensorDB::GetNotification(const std::string& uuid) {
  sql::Row row = QueryRow(fmt::format("{} WHERE UUID = ?", kNotificationColumns), {uuid});
  domain::Notification n;
  if (auto st = ScanNotification(row, n); !st) return util::Fail(st.error());
  return n;
}

// No value lists dismissed and open notifications alike; true or false picks one kind. The newest
// come first.
util::Result<std::vector<domain::Notification>> SensorDB::GetNotifications(std::optional<bool> dismissed) {
  std::string query(kNotificationColumns);
  if (dismissed) query += *dismissed ? " WHERE Dismissed=1" : " WHERE Dismissed=0";
  query += " ORDER BY TimeStamp DESC";
  ReadHold hold(lock_);
  return CollectRows<domain::Notification>(*this, query, {}, ScanNotification);
}

// All ids share one transaction, and a failing update returns before the commit. An id that
// matches no row updates nothing and is not an error.
util::Status SensorDB::DismissNotifications(const std::vector<std::string>& uuids) {
  return Update([&](sql::SmarterTx& tx) -> util::Status {
    sql::Stmt stmt = tx.Prepare("UPDATE Notification SET Dismissed = 1 WHERE UUID = ?");
    for (const auto& uuid : uuids)
      if (auto r = stmt.Exec({uuid}); !r) return util::Fail(r.error());
    tx.Commit();
    return util::Ok();
  });
}

// The comparison is strict, so a row stamped exactly at the cutoff stays. With a lifetime of 24
// hours, a run at noon deletes what was stamped before noon the day before.
util::Status SensorDB::deleteOldNotifications(std::chrono::nanoseconds lifetime) {
  const auto cutoff = util::Clock::now() - std::chrono::duration_cast<util::Clock::duration>(lifetime);
  return Update([&](sql::SmarterTx& tx) {
    tx.Exec("DELETE FROM Notification where TimeStamp < ?", {cutoff});
    tx.Commit();
  });
}

}  // namespace tavrin::sensordb
