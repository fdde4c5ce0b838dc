#include "threadpool/CThreadPoolRequest.h"

CThreadPoolRequest::CThreadPoolRequest() = default;
