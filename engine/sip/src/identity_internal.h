// Shared between the identity list and its authentication half.
#pragma once

#include <list>
#include <mutex>

#include "telvaro/engine/sip/identity.h"

std::mutex& sip_account_mutex();
std::list<sip_account>& sip_account_list();
