/*
 * Saves the outcome of connecting, choosing a location or disconnecting, each in one session with
 * one transaction. The functions combine row operations that do not commit by themselves, so an
 * exception before the commit call leaves the changes uncommitted.
 */
#include "square/connection_store.h"

namespace mirevo {

SquareConnection store_square_connection(db::Database& engine,
                                         const SquareConnections& connections,
                                         const AuthorisedSquareAccount& account) {
  db::Session session = SessionLocal(engine);
  // Begins the transaction and takes the activation lock first, so the
  // merchant's row is looked up only once no other activation can interleave.
  connections.deactivate_all(session);
  std::int64_t id = 0;
  if (const auto existing = connections.find_by_merchant(session, account.merchant_id)) {
    id = existing->id;
    connections.replace_tokens(session, id, account.access_token, account.refresh_token,
                               account.token_expires_at);
    // Needed even if this merchant was active before, because deactivate_all has just switched its
    // row off too.
    connections.reactivate(session, id, account.environment);
  } else {
    NewSquareConnection values;
    values.merchant_id = account.merchant_id;
    values.access_token = account.access_token;
    values.refresh_token = account.refresh_token;
    values.token_expires_at = account.token_expires_at;
    values.environment = account.environment;
    values.is_active = true;
    id = connections.insert(session, values).id;
  }
  // Without a location, a known merchant keeps the one already stored and a new row keeps NULL.
  if (account.location) {
    connections.set_location(session, id, account.location->id, account.location->name);
  }
  session.commit();
  // Read again because set_location may have changed the row since the insert or update.
  std::optional<SquareConnection> stored = connections.find_by_id(session, id);
  if (!stored) throw db::DbError("the stored Square connection could not be read back");
  return std::move(*stored);
}

void store_square_location(db::Database& engine, const SquareConnections& connections,
                           std::int64_t connection_id, const SquareLocationChoice& location) {
  db::Session session = SessionLocal(engine);
  connections.set_location(session, connection_id, location.id, location.name);
  session.commit();
}

void deactivate_active_connection(db::Database& engine, const SquareConnections& connections) {
  db::Session session = SessionLocal(engine);
  // Opened before the lookup, so finding the row and marking it inactive share one transaction.
  // With no active row, the commit has nothing to save.
  session.begin();
  if (const auto active = connections.find_active(session)) {
    connections.mark_inactive(session, active->id);
  }
  session.commit();
}

}  // namespace mirevo
