// Proxy auto-config scripts: the desktop's side, the gateway's side, and the
// merged script that dispatches between them.
//
// Every function answers 0, 22 (missing output pointer or required input, or
// an input that cannot go into a script) or 12 (no memory). Scripts are
// zero-terminated heap texts that the caller releases with free().
//
// Route lists (local networks, split-tunnel and exclusion routes): each value
// points at 8 bytes, the IPv4 destination then the mask, both in network byte
// order as the gateway's configuration carries them.
// Exception lists: each value is a zero-terminated host pattern.
#pragma once

class QSList;

// Gateway side: return the gateway's proxy ("host:port"), or DIRECT when
// proxy is null or empty.
int create_internal_pac(const char* proxy, char** pac);

// Desktop side. proxySetting is "host:port", or "scheme=host:port;..." items;
// null or empty gives a DIRECT script. exceptions and localNetworks may be null.
int create_external_pac(const char* proxySetting, const QSList* exceptions, const QSList* localNetworks, char** pac);

// Merged script: the client script's FindProxyForURL becomes FindClientProxy,
// the server script's FindServerProxy, and a new FindProxyForURL dispatches by
// gateway host/address, exclusion routes and split-tunnel routes. oxaProxy is
// "DIRECT" or a proxy. oxaAddr may be null (or of length 0): none. Text lengths
// are size hints only. *pacLen gets the script's length without the terminator.
int create_zr_pac(const char* clientPac, int clientPacLen, const char* serverPac, int serverPacLen,
                  const char* oxaProxy, int oxaProxyLen, const char* oxaHost, int oxaHostLen,
                  const char* oxaAddr, int oxaAddrLen, const QSList* splitRoutes, const QSList* excludeRoutes,
                  char** pac, int* pacLen);
