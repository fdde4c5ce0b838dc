/*
 * The defaulted moves hand the payload over and leave the source without one; the other fields are
 * copied.
 */
#include "threadpool/CThreadPoolRequest.h"

CThreadPoolRequest::CThreadPoolRequest() = default;

CThreadPoolRequest::~CThreadPoolRequest() = default;

CThreadPoolRequest::CThreadPoolRequest(CThreadPoolRequest&& other) noexcept = default;

CThreadPoolRequest& CThreadPoolRequest::operator=(CThreadPoolRequest&& other) noexcept = default;
