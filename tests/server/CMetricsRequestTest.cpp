// The metrics page answers only GET /metrics; every other head gets its
// error as soon as it can be judged, whether it comes at once or a byte at
// a time.
#include <gtest/gtest.h>

#include <string>

#include "server/CMetricsRequest.h"

namespace {

using EVerdict = CMetricsRequest::EVerdict;

struct SHead {
    const char* pszName;
    std::string sHead;
    EVerdict eVerdict;
};

const SHead kHeads[] = {
    {"GetMetrics", "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", EVerdict::Metrics},
    {"GetMetricsOneDotZero", "GET /metrics HTTP/1.0\r\n\r\n", EVerdict::Metrics},
    {"GetMetricsWithQuery", "GET /metrics?name[]=up HTTP/1.1\r\n\r\n", EVerdict::Metrics},
    {"BareLineFeeds", "GET /metrics HTTP/1.1\nHost: x\n\n", EVerdict::Metrics},
    {"PostIsNotAllowed", "POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
     EVerdict::MethodNotAllowed},
    {"HeadIsNotAllowed", "HEAD /metrics HTTP/1.1\r\n\r\n", EVerdict::MethodNotAllowed},
    {"LowerCaseGetIsAnotherMethod", "get /metrics HTTP/1.1\r\n\r\n", EVerdict::MethodNotAllowed},
    {"RootIsNotFound", "GET / HTTP/1.1\r\n\r\n", EVerdict::NotFound},
    {"LongerPathIsNotFound", "GET /metricsx HTTP/1.1\r\n\r\n", EVerdict::NotFound},
    {"OtherPathAnyMethodIsNotFound", "DELETE /x HTTP/1.1\r\n\r\n", EVerdict::NotFound},
    {"NoHeadEndYet", "GET /metrics HTTP/1.1\r\nHost: x\r\n", EVerdict::Incomplete},
    {"NoLineEndYet", "GET /metr", EVerdict::Incomplete},
    {"GarbageLineAtOnce", "\x16\x03\x01\x02\x01\r\n", EVerdict::Malformed},
    {"NoVersion", "GET /metrics\r\n\r\n", EVerdict::Malformed},
    {"OtherVersion", "GET /metrics HTTP/2.0\r\n\r\n", EVerdict::Malformed},
    {"AbsoluteTarget", "GET http://x/metrics HTTP/1.1\r\n\r\n", EVerdict::Malformed},
    {"TwoSpaces", "GET  /metrics HTTP/1.1\r\n\r\n", EVerdict::Malformed},
    {"EmptyLineFirst", "\r\n\r\n", EVerdict::Malformed},
    {"HeadBeyondItsRoom", "GET /metrics HTTP/1.1\r\nX: " + std::string(9000, 'a'),
     EVerdict::Malformed},
    {"LineBeyondItsRoom", "GET /" + std::string(9000, 'a'), EVerdict::Malformed},
};

class MetricsRequestTest : public ::testing::TestWithParam<SHead> {};

TEST_P(MetricsRequestTest, HeadAtOnceGetsItsVerdict) {
    CMetricsRequest request;
    EXPECT_EQ(request.Add(GetParam().sHead), GetParam().eVerdict);
}

TEST_P(MetricsRequestTest, HeadByteByByteGetsTheSameVerdictAtItsLastByte) {
    CMetricsRequest request;
    const std::string& sHead = GetParam().sHead;
    EVerdict eVerdict = EVerdict::Incomplete;
    size_t nUsed = 0;
    while (nUsed < sHead.size() && eVerdict == EVerdict::Incomplete) {
        eVerdict = request.Add(sHead.substr(nUsed++, 1));
    }
    EXPECT_EQ(eVerdict, GetParam().eVerdict);
    if (GetParam().eVerdict != EVerdict::Malformed) {
        EXPECT_EQ(nUsed, sHead.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Heads, MetricsRequestTest, ::testing::ValuesIn(kHeads),
                         [](const auto& info) { return std::string(info.param.pszName); });

struct SResponse {
    EVerdict eVerdict;
    const char* pszStatusLine;
};

TEST(MetricsResponseTest, EachVerdictHasItsStatusAndClosesWithALengthGiven) {
    const SResponse responses[] = {
        {EVerdict::Metrics, "HTTP/1.1 200 OK\r\n"},
        {EVerdict::NotFound, "HTTP/1.1 404 Not Found\r\n"},
        {EVerdict::MethodNotAllowed, "HTTP/1.1 405 Method Not Allowed\r\n"},
        {EVerdict::Malformed, "HTTP/1.1 400 Bad Request\r\n"},
    };
    for (const SResponse& expected : responses) {
        const std::string sResponse = CMetricsRequest::Response(expected.eVerdict, "page\n");
        EXPECT_EQ(sResponse.rfind(expected.pszStatusLine, 0), 0u) << sResponse;
        EXPECT_NE(sResponse.find("\r\nConnection: close\r\n"), std::string::npos);
        const size_t nBody = sResponse.find("\r\n\r\n") + 4;
        EXPECT_NE(sResponse.find("\r\nContent-Length: " + std::to_string(sResponse.size() - nBody) +
                                 "\r\n"),
                  std::string::npos)
            << sResponse;
    }
    EXPECT_NE(CMetricsRequest::Response(EVerdict::Metrics, "page\n")
                  .find("Content-Type: text/plain; version=0.0.4"),
              std::string::npos);
    EXPECT_NE(CMetricsRequest::Response(EVerdict::MethodNotAllowed, "").find("\r\nAllow: GET\r\n"),
              std::string::npos);
}

}  // namespace
