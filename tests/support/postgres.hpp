// A test against the test database (TARNHOLD_TEST_POSTGRES_DSN): a pool on an
// event loop of its own, opened before each test and closed after it.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <utility>

#include "postgres/pool.hpp"
#include "support/run.hpp"
#include "support/testenv.hpp"
#include "util/error.hpp"

namespace testsupport {

class PostgresTest : public ::testing::Test {
 protected:
  // A subclass's SetUp calls this first and returns when it failed:
  //   PostgresTest::SetUp(); if (HasFatalFailure()) return;
  void SetUp() override {
    const std::string dsn = testenv::PostgresDSN();
    ASSERT_FALSE(dsn.empty());
    auto pool = loop_.Await(postgres::Pool::New({}, dsn));
    ASSERT_TRUE(pool.has_value()) << pool.error().text();
    pool_ = *pool;
  }
  void TearDown() override {
    if (pool_) pool_->Close();
  }

  // One statement outside the stores under test, to arrange or inspect rows.
  util::Result<postgres::Rows> Query(std::string sql, postgres::Params params = {}) {
    return loop_.Await(RunQuery(pool_, std::move(sql), std::move(params)));
  }

  Loop loop_;
  std::shared_ptr<postgres::Pool> pool_;

 private:
  static boost::asio::awaitable<util::Result<postgres::Rows>> RunQuery(
      std::shared_ptr<postgres::Pool> pool, std::string sql, postgres::Params params) {
    co_return co_await pool->Query(sql, std::move(params));
  }
};

}  // namespace testsupport
