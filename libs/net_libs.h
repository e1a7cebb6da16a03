#pragma once
// The network-control and network-utility libraries: cellNetCtl's fixed home network (online
// while PS3_NET_ONLINE is set), cellNet's resolver, cellRudp's refusals, cellSsl's fixed
// certificate answers and random numbers, and cellHttps's shell.
#include <cstdint>

#include "src/core/hle/hle_registry.h"

constexpr uint32_t NETCTL_E_NOT_INIT = 0x80130101;
constexpr uint32_t NETCTL_E_ALREADY_INIT = 0x80130102;
constexpr uint32_t NETCTL_E_NO_HANDLER_SLOT = 0x80130103;
constexpr uint32_t NETCTL_E_HANDLER_FREE = 0x80130104;
constexpr uint32_t NETCTL_E_HANDLER_ID = 0x80130105;
constexpr uint32_t NETCTL_E_CODE = 0x80130106;
constexpr uint32_t NETCTL_E_NULL = 0x80130107;
constexpr uint32_t NET_E_NOT_INIT = 0x80130101;
constexpr uint32_t NET_E_ALREADY_INIT = 0x80130102;
constexpr uint32_t NET_E_ARG = 0x80130103;
constexpr uint32_t NET_E_NO_SLOT = 0x80130104;
constexpr uint32_t RUDP_E_NOT_INIT = 0x80770001;
constexpr uint32_t RUDP_E_ALREADY_INIT = 0x80770002;
constexpr uint32_t RUDP_E_NULL = 0x80770003;
constexpr uint32_t RUDP_E_NO_CONTEXT = 0x80770004;
constexpr uint32_t RUDP_E_OFFLINE = 0x80770005;
constexpr uint32_t RUDP_E_BAD_ID = 0x80770006;
constexpr uint32_t SSL_E_NOT_INIT = 0x80720101;
constexpr uint32_t SSL_E_ALREADY_INIT = 0x80720102;
constexpr uint32_t SSL_E_NULL = 0x80720103;
// The system generator failed: nothing is written.
constexpr uint32_t SSL_E_RANDOM = 0x80720104;
constexpr uint32_t HTTPS_E_NOT_INIT = 0x80711101;
constexpr uint32_t HTTPS_E_ALREADY_INIT = 0x80711102;
constexpr uint32_t HTTPS_E_HANDLE = 0x80711103;

constexpr uint32_t NETCTL_STATE_OFFLINE = 0, NETCTL_STATE_IP_OBTAINED = 3;
constexpr uint32_t NETCTL_INFO_BYTES = 256;

// Each library as at start (test seams); cellNetCtl reads its online flag again at the next query.
void netctl_reset();
void cellnet_reset();
void rudp_reset();
void ssl_reset();
// The dotted text of this machine's address (code 16): its name resolved, else 192.168.1.100.
void netctl_host_address(char (&out)[16]);

uint64_t cellNetCtlInit(HLE_ARGS);
uint64_t cellNetCtlTerm(HLE_ARGS);
uint64_t cellNetCtlGetState(HLE_ARGS);
uint64_t cellNetCtlGetInfo(HLE_ARGS);
uint64_t cellNetCtlGetNatInfo(HLE_ARGS);
uint64_t cellNetCtlAddHandler(HLE_ARGS);
uint64_t cellNetCtlDelHandler(HLE_ARGS);
uint64_t cellNetCtlNetStartDialogLoadAsync(HLE_ARGS);
uint64_t cellNetCtlNetStartDialogAbortAsync(HLE_ARGS);
uint64_t cellNetCtlNetStartDialogUnloadAsync(HLE_ARGS);
uint64_t cellNetInitialize(HLE_ARGS);
uint64_t cellNetFinalize(HLE_ARGS);
uint64_t cellNetResolverCreate(HLE_ARGS);
uint64_t cellNetResolverDestroy(HLE_ARGS);
uint64_t cellNetResolverStartAsynDNS(HLE_ARGS); // id, host, address*
uint64_t cellNetResolverPollDNS(HLE_ARGS);
uint64_t cellRudpInit(HLE_ARGS);
uint64_t cellRudpEnd(HLE_ARGS);
uint64_t cellRudpCreateContext(HLE_ARGS);
uint64_t cellRudpDestroyContext(HLE_ARGS);
uint64_t cellRudpBind(HLE_ARGS);
uint64_t cellRudpConnect(HLE_ARGS);
uint64_t cellRudpClose(HLE_ARGS);
uint64_t cellRudpSend(HLE_ARGS);
uint64_t cellRudpRecv(HLE_ARGS);
uint64_t cellRudpGetState(HLE_ARGS);
uint64_t cellRudpFlush(HLE_ARGS);
uint64_t cellRudpPoll(HLE_ARGS);
uint64_t cellSslInit(HLE_ARGS);
uint64_t cellSslEnd(HLE_ARGS);
uint64_t cellSslCertificateLoader(HLE_ARGS);
uint64_t cellSslCertGetSerialNumber(HLE_ARGS);
uint64_t cellSslCertGetPublicKey(HLE_ARGS);
uint64_t cellSslCertGetNotBefore(HLE_ARGS);
uint64_t cellSslCertGetNotAfter(HLE_ARGS);
uint64_t cellSslGetRandomNumber(HLE_ARGS);
uint64_t cellHttpsInit(HLE_ARGS);
uint64_t cellHttpsEnd(HLE_ARGS);
uint64_t cellHttpsSetCACert(HLE_ARGS);
uint64_t cellHttpsSetClientCert(HLE_ARGS);
uint64_t cellHttpsClearCerts(HLE_ARGS);
uint64_t cellHttpsSetVerifyLevel(HLE_ARGS);
uint64_t cellHttpsGetCertInfo(HLE_ARGS);
