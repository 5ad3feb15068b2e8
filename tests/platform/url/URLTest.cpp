#include "platform/url/URL.h"

#include <gtest/gtest.h>

using platform::URL;

TEST(URL, KeepsTheTextAndFindsTheHostOfTheAuthority) {
    struct Case {
        const char* text;
        std::optional<std::string> scheme;
        std::optional<std::string> host;
    };
    const Case cases[] = {
        {"https://www.example.com/search?q=a#top", "https", "www.example.com"},
        {"http://user:secret@example.com:8080/", "http", "example.com"},
        {"http://[::1]:80/index", "http", "::1"},
        {"android-app://com.example.mail", "android-app", "com.example.mail"},
        {"https://ex%61mple.com", "https", "example.com"},
        {"myapp://open/settings", "myapp", "open"},
        {"file:///tmp/report.txt", "file", std::nullopt},
        {"mailto:someone@example.com", "mailto", std::nullopt},
        {"//cdn.example.com/lib.js", std::nullopt, "cdn.example.com"},
        {"google", std::nullopt, std::nullopt},
        {"path/with:colon", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto url = URL::fromString(c.text);
        ASSERT_TRUE(url) << c.text;
        EXPECT_EQ(url->absoluteString(), c.text);
        EXPECT_EQ(url->scheme(), c.scheme) << c.text;
        EXPECT_EQ(url->host(), c.host) << c.text;
    }
}

TEST(URL, RefusesTextThatIsNoReference) {
    for (const char* text :
         {"", "plain words", "https://exa mple.com", "https://example.com/\"q\"", "100%", "%zz",
          "a#b#c", "1http://example.com", "http://example.com:80x/", "http://[::1/", "http://a]b/",
          "https://example.com/\xc3\xa9"}) {
        EXPECT_FALSE(URL::fromString(text)) << text;
    }
}
