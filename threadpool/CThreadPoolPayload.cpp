/*
 * Defines the virtual destructor through which a request frees any derived payload.
 */
#include "threadpool/CThreadPoolPayload.h"

CThreadPoolPayload::~CThreadPoolPayload() = default;
