// The whole STUN codec: message, attributes, integrity and fingerprint.
#pragma once

#include "stun/attributes.h"
#include "stun/errors.h"
#include "stun/fingerprint.h"
#include "stun/integrity.h"
#include "stun/message.h"
