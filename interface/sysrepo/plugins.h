/*
 * The plug-in part of sysrepo's 0.7-series C interface that cofferbox uses:
 * the two log level bytes that the library exports and its log-setting calls
 * write. As in a 0.7 installation, they are declared here and not in
 * <sysrepo.h>, which this header includes.
 */
#ifndef COFFERBOX_INTERFACE_SYSREPO_PLUGINS_H
#define COFFERBOX_INTERFACE_SYSREPO_PLUGINS_H

#include <stdint.h>

#include <sysrepo.h>

#ifdef __cplusplus
extern "C" {
#endif

extern volatile uint8_t sr_ll_stderr;
extern volatile uint8_t sr_ll_syslog;

#ifdef __cplusplus
}
#endif

#endif
