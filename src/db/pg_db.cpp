// The PostgreSQL half, over libpq. Values go as text and the server infers
// their types, so "1"/"0" bind to BOOLEAN and timestamp text to TIMESTAMPTZ.
#include <libpq-fe.h>

#include "db/db.h"

namespace mirevo::db {
namespace {

constexpr const char* CONNECT_TIMEOUT_SECONDS = "5";

struct ResultCloser {
  void operator()(PGresult* result) const noexcept { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultCloser>;

// libpq prints NOTICEs ("relation ... already exists, skipping") to stderr
// unless told otherwise; the service writes no log of its own.
void ignore_notice(void* /*arg*/, const char* /*message*/) {}

// libpq texts end in a newline and may span lines; messages are one line.
std::string one_line(const char* text) {
  std::string_view in(text == nullptr ? "" : text);
  while (!in.empty() && (in.back() == '\n' || in.back() == ' ')) in.remove_suffix(1);
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\n') {
      out += i + 1 < in.size() && in[i + 1] == '\t' ? " " : "; ";
    } else if (in[i] != '\t') {
      out += in[i];
    }
  }
  return out;
}

class PgDb final : public Db {
 public:
  explicit PgDb(PGconn* conn) : conn_(conn) {}
  ~PgDb() override { PQfinish(conn_); }
  PgDb(const PgDb&) = delete;
  PgDb& operator=(const PgDb&) = delete;

  [[nodiscard]] Backend backend() const noexcept override { return Backend::postgresql; }
  // An empty query costs one round trip and shows a connection that the
  // server has closed (restart, pg_terminate_backend, idle timeout).
  [[nodiscard]] bool ping() noexcept override {
    const Result result(PQexec(conn_, ""));
    return result && PQresultStatus(result.get()) == PGRES_EMPTY_QUERY &&
           PQstatus(conn_) == CONNECTION_OK;
  }
  [[nodiscard]] bool idle() const noexcept override {
    return PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE;
  }
  [[nodiscard]] bool transaction_failed() const noexcept override {
    return PQtransactionStatus(conn_) == PQTRANS_INERROR;
  }

 private:
  [[noreturn]] void fail(const PGresult* result, const std::vector<Value>& params) const;
  Rows run(std::string_view sql, const std::vector<Value>& params, bool collect) override;

  PGconn* conn_;
};

// Only the primary message: DETAIL ("Key (merchant_id)=(...) already exists")
// and CONTEXT ("portal parameter $1 = '...'") quote bound values.
void PgDb::fail(const PGresult* result, const std::vector<Value>& params) const {
  const char* primary = result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  std::string message = "PostgreSQL: ";
  message += primary != nullptr ? std::string(primary) : one_line(PQerrorMessage(conn_));
  if (state != nullptr) message += std::string(" (SQLSTATE ") + state + ")";
  throw DbError(scrub_values(std::move(message), params), state != nullptr ? state : "");
}

Rows PgDb::run(std::string_view sql, const std::vector<Value>& params, bool collect) {
  notify_statement_observer(sql);
  std::size_t placeholders = 0;
  const std::string text = to_dollar_placeholders(sql, placeholders);
  if (placeholders != params.size()) {
    throw DbError("statement takes " + std::to_string(placeholders) + " parameters, " +
                  std::to_string(params.size()) + " given");
  }
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const Value& param : params) {
    if (param && param->find('\0') != std::string::npos) {
      throw DbError("PostgreSQL text cannot hold a NUL byte");
    }
    values.push_back(param ? param->c_str() : nullptr);
  }
  const Result result(PQexecParams(conn_, text.c_str(), static_cast<int>(values.size()), nullptr,
                                   values.data(), nullptr, nullptr, 0));
  const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK) return {};
  if (status != PGRES_TUPLES_OK) fail(result.get(), params);
  Rows rows;
  if (!collect) return rows;
  const int count = PQntuples(result.get());
  const int columns = PQnfields(result.get());
  rows.reserve(static_cast<std::size_t>(count));
  for (int r = 0; r < count; ++r) {
    Row row;
    row.reserve(static_cast<std::size_t>(columns));
    for (int c = 0; c < columns; ++c) {
      if (PQgetisnull(result.get(), r, c) != 0) {
        row.emplace_back(std::nullopt);
      } else {
        row.emplace_back(std::string(PQgetvalue(result.get(), r, c),
                                     static_cast<std::size_t>(PQgetlength(result.get(), r, c))));
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

std::unique_ptr<Db> open_postgres(const std::string& url) {
  // Later keywords override what the URL says: the timeout is ours, and the
  // service speaks UTF-8 whatever the database's encoding.
  const char* const keywords[] = {"dbname", "connect_timeout", "client_encoding", nullptr};
  const char* const values[] = {url.c_str(), CONNECT_TIMEOUT_SECONDS, "UTF8", nullptr};
  PGconn* conn = PQconnectdbParams(keywords, values, 1);
  if (conn == nullptr) throw DbError("PostgreSQL: out of memory");
  auto db = std::make_unique<PgDb>(conn);
  if (PQstatus(conn) != CONNECTION_OK) {
    const std::string reason = one_line(PQerrorMessage(conn));
    // libpq does not quote the password here; scrubbing it keeps that so.
    throw DbError(scrub_values("cannot connect to PostgreSQL: " + reason, url_passwords(url)));
  }
  PQsetNoticeProcessor(conn, ignore_notice, nullptr);
  // Offset-less input and all output follow the session time zone.
  db->exec("SET TIME ZONE 'UTC'", {});
  return db;
}

}  // namespace mirevo::db
