#include "core/url_policy.hpp"

#include <gtest/gtest.h>

#include "tests/support/result_matchers.hpp"

namespace quilmora {
namespace {

struct UrlCase {
  const char* url;
  // nullptr: refused. Otherwise the address that would be fetched.
  const char* fetched;
};

void PrintTo(const UrlCase& c, std::ostream* out) {
  *out << '"' << c.url << '"';
}

class UrlRule : public ::testing::TestWithParam<UrlCase> {};

TEST_P(UrlRule, DecidesAsABrowserReadsTheAddress) {
  const UrlCase& c = GetParam();
  auto checked = checked_request_url(c.url);
  if (c.fetched == nullptr) {
    ASSERT_FALSE(checked.has_value()) << "accepted as " << *checked;
    // The message carries the URL exactly as received.
    EXPECT_EQ(checked.error(), LauncherError::unsafe_url(c.url));
    EXPECT_EQ(checked.error().display(), std::string("unsafe update URL: ") + c.url);
    EXPECT_FALSE(validate_update_url(c.url).has_value());
  } else {
    ASSERT_OK(checked);
    EXPECT_EQ(*checked, c.fetched);
    EXPECT_OK(validate_update_url(c.url));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Accepted, UrlRule,
    ::testing::Values(UrlCase{"https://updates.example.com:8443/wave11/manifest.json?rev=3",
                              "https://updates.example.com:8443/wave11/manifest.json?rev=3"},
                      UrlCase{"https://Updates.EXAMPLE.com/a", "https://updates.example.com/a"},
                      UrlCase{"HTTPS://example.com", "https://example.com/"},
                      UrlCase{"https://example.com:443/x", "https://example.com/x"},
                      UrlCase{"https://203.0.113.9/x", "https://203.0.113.9/x"},
                      UrlCase{"http://mirror.lan/manifest.json", "http://mirror.lan/manifest.json"},
                      UrlCase{"http://Mirror.LAN:8080/m", "http://mirror.lan:8080/m"},
                      UrlCase{"http://localhost.lan/", "http://localhost.lan/"},
                      UrlCase{"http://192.168.1.5:8080/m.json", "http://192.168.1.5:8080/m.json"},
                      UrlCase{"http://127.0.0.1/", "http://127.0.0.1/"},
                      UrlCase{"http://127.255.0.9:80/", "http://127.255.0.9/"},
                      UrlCase{"http://10.20.30.40/", "http://10.20.30.40/"},
                      UrlCase{"http://172.16.0.1/", "http://172.16.0.1/"},
                      UrlCase{"http://172.31.255.255/", "http://172.31.255.255/"},
                      UrlCase{"http://[::1]/m", "http://[::1]/m"},
                      UrlCase{"http://[::1]:8080/m", "http://[::1]:8080/m"},
                      UrlCase{"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
                      // IPv4 hosts in the shapes a browser reads as numbers.
                      UrlCase{"http://127.1/x", "http://127.0.0.1/x"},
                      UrlCase{"http://0x7f.1/x", "http://127.0.0.1/x"},
                      UrlCase{"http://0X7F.0.0.1/", "http://127.0.0.1/"},
                      UrlCase{"http://0177.0.0.1/", "http://127.0.0.1/"},
                      UrlCase{"http://2130706433/", "http://127.0.0.1/"},
                      UrlCase{"http://0x7f000001/", "http://127.0.0.1/"},
                      UrlCase{"http://192.168.257/", "http://192.168.1.1/"},
                      UrlCase{"http://10.1/", "http://10.0.0.1/"},
                      UrlCase{"http://127.0.0.1./", "http://127.0.0.1/"},
                      UrlCase{"http://%31%32%37.0.0.1/", "http://127.0.0.1/"},
                      UrlCase{"http://\xef\xbc\x91\xef\xbc\x92\xef\xbc\x97.0.0.1/",
                              "http://127.0.0.1/"},
                      // What a browser strips or rewrites before reading the host.
                      UrlCase{"  http://127.0.0.1/m\n", "http://127.0.0.1/m"},
                      UrlCase{"http://127.0.\t0.1/m", "http://127.0.0.1/m"},
                      UrlCase{"http:127.0.0.1/m", "http://127.0.0.1/m"},
                      UrlCase{"http:\\\\127.0.0.1\\m", "http://127.0.0.1/m"},
                      UrlCase{"http://127.0.0.1\\@example.com/", "http://127.0.0.1/@example.com/"},
                      UrlCase{"http://:@127.0.0.1/", "http://127.0.0.1/"},
                      // A bare "0x" part is zero; extra slashes before the host are skipped.
                      UrlCase{"http://127.0.0.0x/", "http://127.0.0.0/"},
                      UrlCase{"https:///example.com/m", "https://example.com/m"},
                      UrlCase{"https://example.com/a b/\xc3\xa9?q=a b&x='\xc3\xa9'",
                              "https://example.com/a%20b/%C3%A9?q=a%20b&x=%27%C3%A9%27"},
                      UrlCase{"https://example.com/a%2Fb?q=%20", "https://example.com/a%2Fb?q=%20"},
                      UrlCase{"https://b\xc3\xbc"
                              "cher.example/",
                              "https://xn--bcher-kva.example/"}));

INSTANTIATE_TEST_SUITE_P(
    Refused, UrlRule,
    ::testing::Values(
        UrlCase{"http://example.com/manifest.json", nullptr}, UrlCase{"http://localhost/", nullptr},
        UrlCase{"http://localhost:8080/", nullptr}, UrlCase{"http://mirror.lan./", nullptr},
        UrlCase{"http://172.32.0.1/", nullptr}, UrlCase{"http://172.15.255.255/", nullptr},
        UrlCase{"http://192.169.0.1/", nullptr}, UrlCase{"http://11.0.0.1/", nullptr},
        UrlCase{"http://[::ffff:127.0.0.1]/", nullptr}, UrlCase{"http://[::2]/", nullptr},
        UrlCase{"http://[fe80::1%25eth0]/", nullptr},
        // Public addresses written as numbers.
        UrlCase{"http://0x08.0x08.0x08.0x08/", nullptr}, UrlCase{"http://134744072/", nullptr},
        UrlCase{"http://0x7f000001.lan.example/", nullptr},
        // Hosts that end in a number but are no address: the browser refuses
        // them, and a resolver must never be asked what they mean.
        UrlCase{"http://127.0.0.1.5/", nullptr}, UrlCase{"http://127.0.0.256/", nullptr},
        UrlCase{"http://09.0.0.1/", nullptr}, UrlCase{"http://example.127/", nullptr},
        UrlCase{"http://127.0.0.1.nip.io/", nullptr}, UrlCase{"ftp://example.com/file", nullptr},
        UrlCase{"file:///etc/passwd", nullptr}, UrlCase{"javascript:alert(1)", nullptr},
        UrlCase{"https://user@example.com/", nullptr},
        UrlCase{"https://user:secret@example.com/", nullptr},
        UrlCase{"https://:secret@example.com/", nullptr},
        UrlCase{"http://example.com@127.0.0.1/", nullptr},
        UrlCase{"https://example.com/manifest.json#top", nullptr},
        UrlCase{"https://example.com/#", nullptr}, UrlCase{"not a url", nullptr},
        UrlCase{"", nullptr}, UrlCase{"https://", nullptr},
        UrlCase{"https://example.com:99999/", nullptr}, UrlCase{"https://example.com:8a/", nullptr},
        UrlCase{"https://exa mple.com/", nullptr}, UrlCase{"https://exa%00mple.com/", nullptr},
        UrlCase{"https://[::1/", nullptr}));

}  // namespace
}  // namespace quilmora
