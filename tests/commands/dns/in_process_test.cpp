// DNS domains and records updated in process against an in-memory
// platform: the request goes to the run's platform client and the stored
// record is shown on the run's output.
#include <gtest/gtest.h>

#include "fake_platform.hpp"

namespace {

using namespace testing_support;
using zandrel::Json;

const std::string kProject = "c0000000-0000-4000-8000-000000000001";
const std::string kDomain = "d1000000-0000-4000-8000-000000000001";
const std::string kRecord = "d2000000-0000-4000-8000-000000000001";
const std::string kDomains = "/v1/dns/domains/";
// Records sit under the seeded domain's path, as on the platform.
const std::string kRecords = "/v1/dns/domains/" + kDomain + "/records/";

class DnsInProcess : public ::testing::Test {
protected:
  // Seeds one domain, example.org, and one A record, www, with ttl 3600. Both updates below find
  // their target by name.
  void SetUp() override {
    p.api->seed(kDomains, Json::array({{{"uuid", kDomain}, {"name", "example.org"}, {"project_id", kProject}}}));
    p.api->seed(kRecords, Json::array({{{"uuid", kRecord}, {"name", "www"}, {"type", "A"}, {"ttl", 3600}}}));
  }
  FakePlatform<> p;
};

TEST_F(DnsInProcess, UpdatesShowTheStoredRecord) {
  TestIo domain;
  // -n and -s together send both the new name and the sync flag, as the stored update body shows.
  ASSERT_EQ(p.run({"dns", "domains", "update", "example.org", "-n", "example.net", "-s"}, domain), 0) << domain.err();
  EXPECT_EQ(p.last("update", kDomains), (Json{{"name", "example.net"}, {"sync_to_ecosystem", true}}));
  EXPECT_TRUE(contains(domain.out(), "example.net")) << domain.out();
  // A successful update writes nothing to the run's error stream.
  EXPECT_EQ(domain.err(), "");

  TestIo record;
  // "r u" is the short form of records update. "txt" is sent upper-cased as record_type, with the
  // new ttl and record map.
  ASSERT_EQ(p.run({"dns", "r", "u", "www", "-d", kDomain, "--record-type", "txt", "--ttl", "60", "--record", "text=hi"},
                  record),
            0)
      << record.err();
  EXPECT_EQ(p.last("update", kRecords), (Json{{"record_type", "TXT"}, {"ttl", 60}, {"record", {{"text", "hi"}}}}));
  // The shown record carries the new ttl of 60.
  EXPECT_TRUE(contains(record.out(), "60")) << record.out();
}

TEST_F(DnsInProcess, UnknownTargetsFailOnTheRunsStreams) {
  TestIo domain, record;
  // Names that match no domain, or no record in the seeded domain, fail with status 1 and an
  // "Error: " message on one of the run's streams.
  EXPECT_EQ(p.run({"dns", "domains", "update", "nowhere.org", "-n", "x"}, domain), 1);
  EXPECT_TRUE(contains(domain.out() + domain.err(), "Error: ")) << domain.out() << domain.err();
  EXPECT_EQ(p.run({"dns", "records", "update", "ftp", "-d", kDomain, "--ttl", "5"}, record), 1);
  EXPECT_TRUE(contains(record.out() + record.err(), "Error: ")) << record.out() << record.err();
  // Neither failed update reached the platform: no update was recorded for either collection.
  EXPECT_TRUE(p.last("update", kDomains).is_null());
  EXPECT_TRUE(p.last("update", kRecords).is_null());
}

}  // namespace
