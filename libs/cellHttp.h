#pragma once
// cellHttp: a plain HTTP/1.1 client, one new TCP connection per request, the response pulled by
// the game's receive calls; and cellHttpUtil's string functions on guest buffers. Without
// PS3_NET_ONLINE no request leaves the machine.
#include <cstdint>

#include "src/core/hle/hle_registry.h"

constexpr uint32_t HTTP_E_NOT_INIT = 0x80710101;
constexpr uint32_t HTTP_E_ALREADY_INIT = 0x80710102;
constexpr uint32_t HTTP_E_NO_SLOT = 0x80710103;
constexpr uint32_t HTTP_E_BAD_ID = 0x80710104;
// A required guest address is 0, or a header name or value holds CR or LF.
constexpr uint32_t HTTP_E_ARG = 0x80710105;
constexpr uint32_t HTTP_E_TOO_MANY_HEADERS = 0x80710106;
constexpr uint32_t HTTP_E_CONNECT = 0x80710107;
// Sending failed, or the request head does not fit its buffer.
constexpr uint32_t HTTP_E_SEND = 0x80710108;
// Receiving failed, the head overflowed, or the guest buffer is not whole guest memory.
constexpr uint32_t HTTP_E_RECV = 0x80710109;
constexpr uint32_t HTTP_E_ABORTED = 0x8071010C;
constexpr uint32_t HTTP_E_NET_START = 0x807101FF;

constexpr uint32_t HTTP_CLIENTS = 8;
constexpr uint32_t HTTP_TRANSACTIONS = 32;
constexpr uint32_t HTTP_HEADERS_MAX = 16;
constexpr uint32_t HTTP_HEAD_BUFFER = 8192;
constexpr uint32_t HTTP_REQUEST_HEAD_BUFFER = 4096;

// A socket time-out in milliseconds from the guest's microseconds: 0 none, else at least 1.
uint32_t http_timeout_ms(uint32_t microseconds);

uint64_t cellHttpInit(HLE_ARGS);
uint64_t cellHttpEnd(HLE_ARGS);
uint64_t cellHttpCreateClient(HLE_ARGS);
uint64_t cellHttpDestroyClient(HLE_ARGS);
uint64_t cellHttpCreateTransaction(HLE_ARGS); // r3 id*, r4 client, r5 method, r6 uri record
uint64_t cellHttpDestroyTransaction(HLE_ARGS);
uint64_t cellHttpSendRequest(HLE_ARGS);  // r3 trans, r4 body, r5 size, r6 sent*
uint64_t cellHttpRecvResponse(HLE_ARGS); // r3 trans, r4 buffer, r5 size, r6 received*
uint64_t cellHttpGetStatusCode(HLE_ARGS);
uint64_t cellHttpGetResponseContentLength(HLE_ARGS);
uint64_t cellHttpSetResolveTimeOut(HLE_ARGS);
uint64_t cellHttpSetConnectTimeOut(HLE_ARGS);
uint64_t cellHttpSetSendTimeOut(HLE_ARGS);
uint64_t cellHttpSetRecvTimeOut(HLE_ARGS);
uint64_t cellHttpClientSetRecvTimeout(HLE_ARGS);
uint64_t cellHttpClientSetSendTimeout(HLE_ARGS);
uint64_t cellHttpSetRequestContentLength(HLE_ARGS);
uint64_t cellHttpAddRequestHeader(HLE_ARGS);
uint64_t cellHttpAbortTransaction(HLE_ARGS);

uint64_t cellHttpUtilParseUri(HLE_ARGS);
uint64_t cellHttpUtilBuildUri(HLE_ARGS);
uint64_t cellHttpUtilEscapeUri(HLE_ARGS);
uint64_t cellHttpUtilUnescapeUri(HLE_ARGS);
uint64_t cellHttpUtilFormUrlEncode(HLE_ARGS);
uint64_t cellHttpUtilBase64Encode(HLE_ARGS);
uint64_t cellHttpUtilBase64Decode(HLE_ARGS);
