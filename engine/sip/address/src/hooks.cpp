/*
 * Makes stack start clear the STUN table and Via addresses come from engine_guess_ip_for_via.
 */
#include <eXosip2/eXosip.h>

#include "telvaro/engine/sip/address/address.h"
#include "telvaro/nat/stun.h"

void engine_install_address_hooks() {
    eXosip_set_init_hook(&stun_address_table_clear);
    eXosip_set_guess_ip_hook(&engine_guess_ip_for_via);
}
