/*
 * Checks the text a failed upload is reported with, in which the address quoted inside the reason
 * is cut out and given separately. CutAddressFromReason is tried first on a table of reasons, then
 * UploadFailureText, which joins the endpoint, the shortened reason and the address into one line.
 * The last test gives the search reasons of about a megabyte, one that holds an address and one
 * that does not.
 */
#include <string>

#include <gtest/gtest.h>

#include "cloudio/upload_failure.h"

namespace ruxo::cloudio {
namespace {

TEST(UploadFailureTextTest, CutsTheQuotedAddress) {
  struct Case {
    std::string reason, url, cut;
  } cases[] = {
      {R"(Put "http://127.0.0.1:9000/bucket/root/dir/0f8fad5b-d9cb-469f-a165-70867728950e": dial tcp 127.0.0.1:9000: connect: connection refused)",
       "http://127.0.0.1:9000/bucket/root/dir/0f8fad5b-d9cb-469f-a165-70867728950e",
       R"(Put "": dial tcp 127.0.0.1:9000: connect: connection refused)"},
      {"  RequestTimeout: your socket connection was not read from\n", "",
       "RequestTimeout: your socket connection was not read from"},
      {R"(PUT "https://www.store.example.com/c/o?timeout=30" failed; retry "https://www.store.example.com/c/o?timeout=30")",
       "https://www.store.example.com/c/o?timeout=30", R"(PUT "" failed; retry "")"},
      // No dot in the host: no address.
      {"Get http://localhost/x: refused", "", "Get http://localhost/x: refused"},
      // The last host label may have at most six characters.
      {"Get http://s3.example/x: refused", "", "Get http://s3.example/x: refused"},
      // The leftmost of two addresses, only it removed.
      {"a http://one.example.com/x b http://two.example.com/y", "http://one.example.com/x",
       "a  b http://two.example.com/y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    AddressInReason got = CutAddressFromReason(c.reason);
    EXPECT_EQ(got.url, c.url);
    EXPECT_EQ(got.reason, c.cut);
  }
}

TEST(UploadFailureTextTest, FullText) {
  EXPECT_EQ(UploadFailureText("s3.example.net:443", R"(Put "http://s3.example.net:443/b/o": EOF)"),
            "Failed to upload object to s3.example.net:443. Reason: Put \"\": EOF. Object Path: http://s3.example.net:443/b/o\n");
  // With no address in the reason the path field stays empty, and the blanks around the reason are
  // trimmed.
  EXPECT_EQ(UploadFailureText("ep", " disk gone "), "Failed to upload object to ep. Reason: disk gone. Object Path: \n");
}

TEST(UploadFailureTextTest, HugeErrorBodyIsSafe) {
  std::string reason = R"(Put "http://h.example.org/)" + std::string(1 << 20, 'a') + "\": x";
  AddressInReason got = CutAddressFromReason(reason);
  // rfind from position 0 is a prefix test: it looks at the start only, not through the megabyte.
  EXPECT_EQ(got.url.rfind("http://h.example.org/", 0), 0u);
  // No dot follows the scheme, so the search has to give up on the whole run.
  std::string nodot = "http://" + std::string(1 << 20, 'b');
  EXPECT_EQ(CutAddressFromReason(nodot).url, "");
}

}  // namespace
}  // namespace ruxo::cloudio
