// The head of one HTTP/1.x request to the metrics page, gathered as it
// arrives, and the answer it gets: only GET /metrics is served, the page
// takes no other path and no other method, and a head that does not parse
// or does not end within its room is answered 400. Pure: bytes in, a
// verdict out.
#pragma once

#include <string>
#include <string_view>

class CMetricsRequest {
  public:
    enum class EVerdict { Incomplete, Metrics, NotFound, MethodNotAllowed, Malformed };

    // The longest head read; a longer one is malformed.
    static constexpr size_t MAX_HEAD = 8192;

    // Takes the next bytes; the verdict once the head has ended (or cannot).
    EVerdict Add(std::string_view sBytes);

    // The whole response to a verdict other than Incomplete; sPage is the
    // body of the metrics page.
    static std::string Response(EVerdict eVerdict, const std::string& sPage);

  private:
    static EVerdict Judge(std::string_view sRequestLine);

    std::string m_sHead;
};
