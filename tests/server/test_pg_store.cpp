// The PostgreSQL store itself: databases that are not ours or are newer stay untouched, the schema
// and its version, servers migrating together, lost connections, and passwords kept out of sight.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <thread>

#include "server/pg/pg_store.h"
#include "store_fixture.h"
#include "server/tools/open_store.h"

namespace tav::storetest {
namespace {

using server::PgOpen;
using server::StoreRejected;
using server::StoreUnavailable;

// The tables of the current schema and the rows of schema_version: what a refused open must leave.
std::string describeSchema(pgtest::RawConnection& c) {
  std::string out = c.scalar(
      "SELECT coalesce(string_agg(relname || ':' || relkind, ',' ORDER BY relname), '') FROM pg_class "
      "WHERE relnamespace = current_schema()::regnamespace");
  if (c.scalar("SELECT to_regclass('schema_version') IS NOT NULL") == "t")
    out += " | " + c.scalar("SELECT string_agg(version::text, ',' ORDER BY version) FROM schema_version");
  return out;
}

class PostgreSQLStore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (pgtest::serverUri().empty()) GTEST_SKIP() << pgtest::notConfigured();
    schema_ = std::make_unique<pgtest::ScratchSchema>();
  }
  const std::string& uri() const { return schema_->uri(); }
  pgtest::RawConnection raw() const { return pgtest::RawConnection(uri()); }

  std::unique_ptr<pgtest::ScratchSchema> schema_;
};

struct RefusedCase {
  const char* name;
  bool startFromStore;  // the schema first gets a store of ours
  std::string sql;      // then this runs in it
  PgOpen mode;
  std::string reason;
};

class PostgreSQLRefused : public PostgreSQLStore, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(PostgreSQLRefused, LeavesTheDatabaseAsItWas) {
  const RefusedCase& c = GetParam();
  if (c.startFromStore) server::openPostgresStore(uri(), PgOpen::CreateNew);
  if (!c.sql.empty()) raw().exec(c.sql);
  auto conn = raw();
  const std::string before = describeSchema(conn);
  try {
    server::openPostgresStore(uri(), c.mode);
    FAIL() << "opened";
  } catch (const StoreRejected& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    EXPECT_NE(message.find(server::maskedLocation(uri())), std::string::npos) << message;
  }
  EXPECT_EQ(describeSchema(conn), before);
}

INSTANTIATE_TEST_SUITE_P(
    Open, PostgreSQLRefused,
    ::testing::Values(
        RefusedCase{"EmptyWithoutCreate", false, "", PgOpen::Existing, "holds no TAV store; create one"},
        RefusedCase{"OtherApplication", false, "CREATE TABLE ticket(x int); INSERT INTO ticket VALUES (1)",
                    PgOpen::CreateIfEmpty, "is not a TAV store: it holds other tables (ticket)"},
        RefusedCase{"OtherSchemaVersionTable", false,
                    "CREATE TABLE schema_version(version int); INSERT INTO schema_version VALUES (1)",
                    PgOpen::CreateIfEmpty, "is not a TAV store"},
        RefusedCase{"NewerSchema", true, "INSERT INTO schema_version VALUES (99, 0)", PgOpen::CreateIfEmpty,
                    "the database's schema 99 is newer than this server's"},
        RefusedCase{"ForeignTableBesideOurs", true, "CREATE TABLE invoices(id int)", PgOpen::Existing,
                    "holds tables that are not a TAV store's (invoices)"},
        RefusedCase{"InitOnAStore", true, "", PgOpen::CreateNew, "already holds a TAV store"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(PostgreSQLStore, NewStoreIsVersionedAndReopensWithoutMigratingAgain) {
  {
    auto store = server::openPostgresStore(uri(), PgOpen::CreateNew);
    server::addVenue(*store, "P1", "잠실");
  }
  auto c = raw();
  EXPECT_EQ(c.scalar("SELECT max(version) FROM schema_version"), std::to_string(server::postgresSchemaVersion()));
  EXPECT_EQ(c.scalar("SELECT count(*) FROM schema_version"), std::to_string(server::postgresSchemaVersion()));
  EXPECT_EQ(c.scalar("SELECT obj_description('schema_version'::regclass, 'pg_class')"), "tav-server store");
  auto store = server::openStore(uri(), false);
  std::optional<server::Venue> venue;
  store->read([&](server::Reader& r) { venue = r.findVenue("P1"); });
  ASSERT_TRUE(venue);
  EXPECT_EQ(venue->theaterName, "잠실");
  EXPECT_EQ(c.scalar("SELECT count(*) FROM schema_version"), std::to_string(server::postgresSchemaVersion()));
}

TEST_F(PostgreSQLStore, ServersStartingTogetherCreateTheSchemaOnce) {
  constexpr int kServers = 6;
  std::atomic<int> opened{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kServers; ++i)
    threads.emplace_back([&] {
      try {
        server::openStore(uri(), true);
        ++opened;
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(opened, kServers);
  EXPECT_EQ(raw().scalar("SELECT count(*) FROM schema_version"), std::to_string(server::postgresSchemaVersion()));
}

TEST_F(PostgreSQLStore, ScanLogCannotBeTruncated) {
  auto store = server::openStore(uri(), true);
  store->write([](server::Transaction& tx) {
    server::ScanRecord line;
    line.kind = "check";
    tx.appendScanLog(line);
  });
  EXPECT_NE(raw().tryExec("TRUNCATE scan_log").find("append-only"), std::string::npos);
  EXPECT_EQ(raw().scalar("SELECT count(*) FROM scan_log"), "1");
}

TEST_F(PostgreSQLStore, DatabaseWithoutUtf8IsRefused) {
  const std::string name = schema_->name() + "_latin1";
  pgtest::RawConnection admin(pgtest::serverUri());
  admin.exec("CREATE DATABASE " + name + " ENCODING 'LATIN1' LC_COLLATE 'C' LC_CTYPE 'C' TEMPLATE template0");
  std::string target = pgtest::serverUri();
  target.replace(target.rfind('/'), std::string::npos, "/" + name);
  try {
    server::openStore(target, true);
    ADD_FAILURE() << "opened";
  } catch (const StoreRejected& e) {
    EXPECT_NE(std::string(e.what()).find("does not use the UTF8 encoding"), std::string::npos) << e.what();
  }
  EXPECT_EQ(pgtest::RawConnection(target).scalar(
                "SELECT count(*) FROM pg_class WHERE relnamespace = 'public'::regnamespace"),
            "0");
  admin.exec("DROP DATABASE " + name);
}

// The backend of the store's connection ends in the middle of a write, as it does when the
// database restarts or an administrator terminates it.
class PostgreSQLLostConnection : public PostgreSQLStore {
 protected:
  void SetUp() override {
    PostgreSQLStore::SetUp();
    if (IsSkipped()) return;
    // Its own application name tells this test's connections from any other test's.
    appName_ = "lost-" + schema_->name();
    storeUri_ = pgtest::withParameter(uri(), "application_name=" + appName_);
    store_ = server::openStore(storeUri_, true);
    server::addVenue(*store_, "P1", "잠실");
  }

  // Ends every backend of the store.
  void terminateStoreBackends() {
    // With a time-out, the call returns once the backends are gone.
    raw().exec("SELECT pg_terminate_backend(pid, 10000) FROM pg_stat_activity WHERE application_name = '" +
               appName_ + "'");
  }

  std::size_t logLines() {
    std::size_t n = 0;
    store_->read([&](server::Reader& r) { n = r.scanLog(0, 1000).size(); });
    return n;
  }

  // A write that breaks the schema's rules: the venue's key is taken.
  void addTheVenueAgain() {
    store_->write([](server::Transaction& tx) { tx.insertVenue(server::Venue{"P1", "잠실"}); });
  }

  std::string appName_, storeUri_;
  std::unique_ptr<server::Store> store_;
};

TEST_F(PostgreSQLLostConnection, WriteOnADeadConnectionRunsOnceOnANewOne) {
  int runs = 0;
  store_->write([&](server::Transaction& tx) {
    ++runs;
    server::ScanRecord line;
    line.kind = "check";
    line.ticketNo = "T1";
    tx.appendScanLog(line);
    if (runs == 1) terminateStoreBackends();
    ASSERT_TRUE(tx.findVenue("P1"));
  });
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(logLines(), 1u) << "the first run's line is gone with its transaction";
}

TEST_F(PostgreSQLLostConnection, SecondLossAnswersStoreUnavailableKeepsNothingAndIsTheWriteFaultUntilAWriteSucceeds) {
  int runs = 0;
  EXPECT_THROW(store_->write([&](server::Transaction& tx) {
    ++runs;
    server::ScanRecord line;
    line.kind = "check";
    tx.appendScanLog(line);
    terminateStoreBackends();
    tx.findVenue("P1");
  }),
               StoreUnavailable);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(logLines(), 0u);
  const std::string fault = store_->writeFault();
  EXPECT_NE(fault.find("could not"), std::string::npos) << fault;
  // A request that breaks a rule is no fault of the database's, and leaves the fault as it was.
  EXPECT_THROW(addTheVenueAgain(), StoreUnavailable);
  EXPECT_EQ(store_->writeFault(), fault);
  // The store reconnects for the next request, and the fault ends with its write.
  wire::Recordset rs = server::execute(*store_, kLogin + "'P1'").recordset;
  EXPECT_EQ(field(rs, "ErrCode"), "-1");  // no active event, but an answer
  EXPECT_EQ(logLines(), 1u);
  EXPECT_EQ(store_->writeFault(), "");
  EXPECT_THROW(addTheVenueAgain(), StoreUnavailable);
  EXPECT_EQ(store_->writeFault(), "");
}

TEST_F(PostgreSQLLostConnection, IdleConnectionsLostBetweenRequestsAreReplaced) {
  store_->write([](server::Transaction& tx) { tx.insertOperator(server::Operator{"gate", "-", "P1", true}); });
  const server::Caller station{"10.0.0.1", sessionOf(*store_, "gate")};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] { server::execute(*store_, kLogin + "'P1'", station); });
  for (auto& t : threads) t.join();
  terminateStoreBackends();
  for (int i = 0; i < 8; ++i) EXPECT_NO_THROW(server::execute(*store_, kLogin + "'P1'", station)) << i;
  EXPECT_EQ(logLines(), 16u);
}

// A connection lost while its commit is on its way: the database may have kept the write, so the
// caller hears that the outcome is unknown, not that nothing was kept. A synchronous standby that
// never answers holds the commit, already made locally, until the backend is ended; on a server
// of the test's own, since that setting holds for every session.
TEST(PostgreSQLCommitInFlight, LostConnectionAnswersOutcomeUnknownAndTheWriteMayBeKept) {
  if (pgtest::serverUri().empty()) GTEST_SKIP() << pgtest::notConfigured();
  pgtest::ThrowawayServer db;
  const std::string app = "commit-in-flight";
  auto store = server::openStore(pgtest::withParameter(db.uri(), "application_name=" + app), true);
  pgtest::RawConnection admin(db.uri());
  admin.exec("ALTER SYSTEM SET synchronous_standby_names = 'nobody'");
  admin.exec("SELECT pg_reload_conf()");
  // The server has read the setting, and told every backend, once a new session shows it.
  for (int i = 0; i < 500 && pgtest::RawConnection(db.uri()).scalar("SHOW synchronous_standby_names") != "nobody"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::exception_ptr error;
  std::thread writer([&] {
    try {
      server::addVenue(*store, "P1", "잠실");
    } catch (...) {
      error = std::current_exception();
    }
  });
  const std::string waiting = "SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + app +
                              "' AND wait_event = 'SyncRep'";
  for (int i = 0; i < 1000 && admin.scalar(waiting) == "0"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(admin.scalar(waiting), "1") << "the commit should wait for the standby";
  admin.exec("SELECT pg_terminate_backend(pid, 10000) FROM pg_stat_activity WHERE application_name = '" + app + "'");
  writer.join();
  ASSERT_TRUE(error);
  EXPECT_THROW(std::rethrow_exception(error), server::OutcomeUnknown);
  EXPECT_NE(store->writeFault(), "");
  // Here the database had kept it.
  EXPECT_EQ(admin.scalar("SELECT count(*) FROM venue WHERE place_code = 'P1'"), "1");
}

TEST_F(PostgreSQLStore, UnreachableDatabaseIsRefusedAtOpen) {
  // Port 1 of the test server's host: nothing listens there.
  std::string down = uri();
  const auto slash = down.find('/', down.find('@'));
  const auto colon = down.rfind(':', slash);
  down.replace(colon + 1, slash - colon - 1, "1");
  try {
    server::openStore(down, false);
    FAIL() << "opened";
  } catch (const StoreRejected& e) {
    EXPECT_NE(std::string(e.what()).find("cannot be reached"), std::string::npos) << e.what();
  }
}

// Events and operators come from the server's cache, confirmed inside each transaction: a row
// changed by another program makes the work run again on the current row, before anything of a
// decision taken on the old one is committed.
class PostgreSQLCachedRows : public PostgreSQLStore {
 protected:
  void SetUp() override {
    PostgreSQLStore::SetUp();
    if (IsSkipped()) return;
    store_ = server::openStore(uri(), true);
    server::addVenue(*store_, "P1", "잠실");
    server::addEvent(*store_, "P1", "BIZ", "개막전", "202604041400", true);
    server::addOperator(*store_, "admin", "pass-word", "P1");
    // A committed read puts both rows (and an absent event) into the cache.
    store_->write([](server::Transaction& tx) {
      ASSERT_TRUE(tx.findEvent("BIZ"));
      ASSERT_TRUE(tx.findOperator("admin"));
      ASSERT_FALSE(tx.findEvent("LATER"));
    });
  }

  std::size_t logLines() {
    std::size_t n = 0;
    store_->read([&](server::Reader& r) { n = r.scanLog(0, 1000).size(); });
    return n;
  }

  std::unique_ptr<server::Store> store_;
};

TEST_F(PostgreSQLCachedRows, ChangedRowRunsTheWorkAgainAndOnlyItsLastRunIsKept) {
  raw().exec("UPDATE operator SET active = false WHERE operator_id = 'admin'");
  std::vector<bool> activeSeen;
  store_->write([&](server::Transaction& tx) {
    const auto op = tx.findOperator("admin");
    activeSeen.push_back(op && op->active);
    server::ScanRecord line;
    line.kind = "check";
    line.outcome = op && op->active ? "entry" : "unknown-operator";
    tx.appendScanLog(line);
  });
  EXPECT_EQ(activeSeen, (std::vector<bool>{true, false})) << "the cached row first, then the current one";
  std::vector<server::ScanRecord> log;
  store_->read([&](server::Reader& r) { log = r.scanLog(0, 1000); });
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].outcome, "unknown-operator");
  // The next request finds the current row in the cache: one run.
  activeSeen.clear();
  store_->write([&](server::Transaction& tx) { activeSeen.push_back(tx.findOperator("admin")->active); });
  EXPECT_EQ(activeSeen, (std::vector<bool>{false}));
}

TEST_F(PostgreSQLCachedRows, RefusalOnAStaleRowIsNotTheAnswer) {
  // The event appears through another program after this server cached it as absent; the import
  // first refuses on the cached row, then runs again and imports.
  raw().exec("INSERT INTO event(bizcode, place_code, goods_name, play_date, active) "
             "VALUES ('LATER', 'P1', '다음 경기', '202604111400', false)");
  ScratchDir dir;
  const std::string csv = dir.file("later.csv");
  writeBytes(csv, "TicketNo,CustName,GoodsName,PlayDate,PlaceName,SeatGradeName,SeatInfo,Block,Status\n"
                  "L1,홍길동,다음 경기,202604111400,잠실,R석,E석 1층,E석,valid\n");
  EXPECT_EQ(server::importTickets(*store_, "LATER", csv), 1u);
  // And a check by an operator removed elsewhere is refused although the cache still had it.
  const server::Caller station{"10.0.0.1", sessionOf(*store_, "admin")};
  raw().exec("UPDATE operator SET place_code = 'P1', active = false WHERE operator_id = 'admin'");
  const wire::Recordset rs = server::execute(*store_, checkText("I", "LATER", "", "L1", "admin"), station).recordset;
  EXPECT_EQ(field(rs, "ErrMsg"), "미등록 운영자");
  EXPECT_EQ(logLines(), 1u);
}

struct MaskCase {
  const char* name;
  std::string location, masked;
};

class MaskedStoreLocation : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskedStoreLocation, HidesThePassword) {
  EXPECT_EQ(server::maskedLocation(GetParam().location), GetParam().masked);
}

INSTANTIATE_TEST_SUITE_P(
    Locations, MaskedStoreLocation,
    ::testing::Values(
        MaskCase{"UserAndPassword", "postgresql://tav:s3cret@db.example:5432/tav",
                 "postgresql://tav:***@db.example:5432/tav"},
        MaskCase{"ShortScheme", "postgres://tav:s3cret@db/tav", "postgres://tav:***@db/tav"},
        MaskCase{"PasswordWithAtAndQuestionMark", "postgresql://tav:p?w%40x@db/tav?sslmode=require",
                 "postgresql://tav:***@db/tav?sslmode=require"},
        MaskCase{"PasswordParameter", "postgresql://db/tav?user=tav&password=s3cret&sslmode=require",
                 "postgresql://db/tav?user=tav&password=***&sslmode=require"},
        MaskCase{"BothPlaces", "postgresql://tav:one@db/tav?PASSWORD=two", "postgresql://tav:***@db/tav?PASSWORD=***"},
        MaskCase{"UserOnly", "postgresql://tav@db/tav", "postgresql://tav@db/tav"},
        MaskCase{"NoAuthority", "postgresql:///tav?host=/run/postgresql", "postgresql:///tav?host=/run/postgresql"},
        MaskCase{"PasswordLikeParameterName", "postgresql://db/tav?passwordless=1", "postgresql://db/tav?passwordless=1"},
        MaskCase{"SqliteFile", "/var/lib/tav/tav:pw@x.db", "/var/lib/tav/tav:pw@x.db"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(PostgreSQLStore, WrongPasswordIsNamedButNotShown) {
  std::string wrong = pgtest::serverUri();
  const auto colon = wrong.find(':', wrong.find("://") + 3);
  const auto at = wrong.find('@');
  ASSERT_LT(colon, at) << "the test server's URI carries a password";
  wrong.replace(colon + 1, at - colon - 1, "Wr0ngPassw0rd");
  try {
    server::openStore(wrong, false);
    FAIL() << "opened";
  } catch (const StoreRejected& e) {
    const std::string message = e.what();
    EXPECT_EQ(message.find("Wr0ngPassw0rd"), std::string::npos) << message;
    EXPECT_NE(message.find("password authentication failed"), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace tav::storetest
