// Controllers: digital pad (ID 0x41), analog pad with the DualShock command
// set (0x73, 0xF3 in configuration mode), JogCon (0xE3) and negCon (0x23).
//
// A poll is 0x01 (address), a command byte, then reply bytes; every byte but
// the last of a reply is acknowledged. Host-side type changes wait for the
// next 0x01 so a reply is never built from two types.
#include <cstring>
#include <initializer_list>

#include "bus/sio.h"
#include "bus/sio_internal.h"

namespace {

// Plays the controllers on two ports, one serial byte at a time. psx_pad_step runs three states: 0
// waits for the address byte, 1 takes the command and builds the whole reply at once, and 2 hands
// that reply out while parameter_byte reads what the game sends alongside. Everything shares
// g_pad, where types are 0 digital, 1 analog, 2 JogCon and 3 negCon. The setters change a port
// directly, except that psx_pad_request_type leaves the type change for the next state 0.
// pad_power_on has to run first, because a zeroed g_pad does not hold the resting values.
struct PadState {
  PsxPadPortState ports;
  sio_detail::PadProtocol proto;
  uint8_t config_answer;
  uint8_t analog_override;
};
PadState g_pad;

bool valid_port(int port) { return port == 0 || port == 1; }

void clear_jog(int p) {
  g_pad.ports.jog_position[p] = 0;
  g_pad.ports.jog_force[p] = 0;
}

void clear_motors(int p) {
  g_pad.ports.motor0[p] = 0;
  g_pad.ports.motor1[p] = 0;
}

// A change into or out of negCon drops the DualShock session.
void clear_dualshock_session(int p) {
  g_pad.ports.config_mode[p] = 0;
  g_pad.ports.lock[p] = 0;
  std::memset(g_pad.ports.rumble_map[p], 0xFF, 6);
  clear_motors(p);
}

// Takes a type change (host request or immediate set).
void change_type(int p, uint8_t type) {
  PsxPadPortState& s = g_pad.ports;
  const uint8_t old = s.type[p];
  if (type != old) clear_jog(p);
  if ((old == 3) != (type == 3)) clear_dualshock_session(p);
  // Types 1 and 2 are remembered as the one command 0x44 switches back to; 0 and 3 leave the
  // earlier choice in place.
  if (type == 1 || type == 2) s.analog_type[p] = type;
  s.type[p] = type;
  // Also cancels a pending request, which would otherwise replace this type at a later address
  // byte.
  s.requested[p] = 0xFF;
}

// Runs for both ports in state 0, where no reply is in progress. A request that is held back stays
// pending and is tried again later.
void apply_requests() {
  PsxPadPortState& s = g_pad.ports;
  for (int p = 0; p < 2; ++p) {
    const uint8_t req = s.requested[p];
    if (req == 0xFF || s.config_mode[p]) continue;
    // The game's lock holds back changes among types 0 to 2, but not a change into or out of
    // negCon, which clears the lock. Configuration mode holds back both.
    const bool negcon_change = (s.type[p] == 3) != (req == 3);
    if (s.lock[p] && !negcon_change) continue;
    change_type(p, req);
  }
}

void end_exchange(uint8_t rx) {
  sio_detail::answer(rx, false);
  sio_detail::pad_protocol_clear();
}

void set_reply(std::initializer_list<uint8_t> bytes) {
  uint8_t n = 0;
  for (uint8_t b : bytes) g_pad.proto.reply[n++] = b;
  g_pad.proto.length = n;
}

// JogCon reply bytes 4..7: dial position (signed 16-bit) and direction with
// the game's force nibble.
void jog_bytes(int p) {
  PsxPadPortState& s = g_pad.ports;
  // The dial is stick byte 0 relative to 128: 0x90 gives 16, sent as 0x10 0x00, and 0x70 gives
  // -16, sent as 0xF0 0xFF.
  const int8_t d = static_cast<int8_t>(s.analog[p][0] - 128);
  const int8_t prev = static_cast<int8_t>(s.jog_position[p]);
  const uint16_t w = static_cast<uint16_t>(static_cast<int16_t>(d));
  uint8_t* r = g_pad.proto.reply;
  r[4] = static_cast<uint8_t>(w);
  r[5] = static_cast<uint8_t>(w >> 8);
  // The high nibble is the force stored by an earlier poll, since this reply is built before its
  // own parameters arrive. The low nibble is 1 for a rising dial, 2 for a falling one and 0 for
  // none. Force 3 with the dial going from 0 to 16 gives 0x31.
  r[6] = static_cast<uint8_t>((s.jog_force[p] << 4) | (d > prev ? 1 : d < prev ? 2 : 0));
  r[7] = 0;
  s.jog_position[p] = static_cast<uint8_t>(d);
}

void read_reply(int p, uint8_t id) {
  const PsxPadPortState& s = g_pad.ports;
  uint8_t* r = g_pad.proto.reply;
  r[0] = id;
  r[1] = 0x5A;
  r[2] = static_cast<uint8_t>(s.buttons[p]);
  r[3] = static_cast<uint8_t>(s.buttons[p] >> 8);
  if (s.type[p] == 2) {
    jog_bytes(p);
    g_pad.proto.length = 8;
  } else if (s.type[p] == 1 || s.config_mode[p]) {
    // A digital pad in configuration mode also takes this 8-byte form. Stick bytes 2 and 3 go out
    // ahead of 0 and 1.
    r[4] = s.analog[p][2];
    r[5] = s.analog[p][3];
    r[6] = s.analog[p][0];
    r[7] = s.analog[p][1];
    g_pad.proto.length = 8;
  } else {
    g_pad.proto.length = 4;
  }
}

// Builds the reply to command c; false when the command goes unanswered.
bool build_reply(int p, uint8_t c) {
  const PsxPadPortState& s = g_pad.ports;
  const bool config = s.config_mode[p] != 0;
  const uint8_t id = config ? 0xF3 : s.type[p] == 2 ? 0xE3 : s.type[p] == 1 ? 0x73 : 0x41;
  const uint8_t m = s.type[p] != 0 ? 1 : 0;
  if (c == 0x42) {
    read_reply(p, id);
    return true;
  }
  if (!s.dualshock[p]) return false;
  // config_mode changes only at parameter index 2, after this reply is built. So the 0x43 that
  // enters configuration mode still gets a normal poll reply, and the one that leaves it gets
  // 0xF3.
  if (c == 0x43) {
    if (g_pad.config_answer) {
      set_reply({0xF3, 0x5A, 0, 0, 0, 0, 0, 0});
    } else if (config) {
      set_reply({id, 0x5A, 0, 0, 0, 0, 0, 0});
    } else {
      read_reply(p, id);
    }
    return true;
  }
  // config_answer gives configuration replies without the mode having been entered; 0x44 and 0x4F
  // stay unanswered here.
  if (g_pad.config_answer) {
    switch (c) {
      case 0x45: set_reply({0xF3, 0x5A, 0x03, m, 0x01, 0x02, 0x01, 0x00}); return true;
      case 0x46: set_reply({0xF3, 0x5A, 0, 0, 0x01, 0x02, 0x00, 0x0A}); return true;
      case 0x47: set_reply({0xF3, 0x5A, 0, 0, 0x02, 0x00, 0x01, 0x00}); return true;
      case 0x4C: set_reply({0xF3, 0x5A, 0, 0, 0x00, 0x04, 0x00, 0x00}); return true;
      case 0x4D: set_reply({0xF3, 0x5A, 0, 0, 0, 0, 0, 0}); return true;
      default: return false;
    }
  }
  if (!config) return false;
  const bool jog = s.type[p] == 2;
  switch (c) {
    case 0x44:
    case 0x4F:
      set_reply({0xF3, 0x5A, 0, 0, 0, 0, 0, 0});
      return true;
    case 0x45:
      if (jog)
        set_reply({0xF3, 0x5A, 0x01, 0x02, 0x01, 0x01, 0x01, 0x00});
      else
        set_reply({0xF3, 0x5A, 0x03, m, 0x01, 0x02, 0x01, 0x00});
      return true;
    case 0x46:
      if (jog)
        set_reply({0xF3, 0x5A, 0, 0, 0, 0, 0, 0});
      else
        set_reply({0xF3, 0x5A, 0, 0, 0x01, 0x02, 0x00, 0x0A});
      return true;
    case 0x47:
      set_reply({0xF3, 0x5A, 0, 0, 0x02, 0x00, 0x01, 0x00});
      return true;
    case 0x4C:
      if (jog)
        set_reply({0xF3, 0x5A, 0, 0, 0, 0, 0, 0});
      else
        set_reply({0xF3, 0x5A, 0, 0, 0x00, 0x04, 0x00, 0x00});
      return true;
    case 0x4D: {
      uint8_t* r = g_pad.proto.reply;
      r[0] = 0xF3;
      r[1] = 0x5A;
      // Copies the old map, so the game reads it back while parameter_byte stores the new one.
      std::memcpy(r + 2, s.rumble_map[p], 6);
      g_pad.proto.length = 8;
      return true;
    }
    default:
      return false;
  }
}

void command_byte(uint8_t c) {
  sio_detail::PadProtocol& pp = g_pad.proto;
  const PsxPadPortState& s = g_pad.ports;
  pp.command = c;
  // Reply byte 0 answers the command itself, so the next byte from the game starts at index 1.
  pp.index = 1;
  const int p = pp.selected_port;
  // Checked again because the host may disconnect the pad after the address byte.
  if (!valid_port(p) || !(s.connected & (1u << p))) {
    end_exchange(0xFF);
    return;
  }
  // negCon bypasses build_reply: it serves only 0x42, and other commands get its ID
  // unacknowledged, which ends the exchange.
  if (s.type[p] == 3) {
    set_reply({0x23, 0x5A, static_cast<uint8_t>(s.buttons[p]), static_cast<uint8_t>(s.buttons[p] >> 8),
               s.analog[p][0], s.negcon[p][0], s.negcon[p][1], s.negcon[p][2]});
    if (c == 0x42) {
      pp.state = 2;
      sio_detail::answer(0x23, true);
    } else {
      end_exchange(0x23);
    }
    return;
  }
  if (!build_reply(p, c)) {
    end_exchange(0xFF);
    return;
  }
  pp.state = 2;
  sio_detail::answer(pp.reply[0], true);
}

// Parameters the game sends along with the reply bytes.
void parameter_byte(uint8_t b, uint8_t i) {
  sio_detail::PadProtocol& pp = g_pad.proto;
  PsxPadPortState& s = g_pad.ports;
  const int p = pp.selected_port;
  if (!valid_port(p)) return;
  const uint8_t c = pp.command;
  // At index 2, bytes 4..7 have not been sent, so the JogCon reply can still depend on this
  // parameter. Values with no branch here keep what build_reply prepared; for 0x47 a zero keeps 02
  // 00 01 00.
  if (s.type[p] == 2 && i == 2) {
    if (c == 0x46 && b == 1) {
      const uint8_t v[4] = {0x01, 0x01, 0x01, 0x14};
      std::memcpy(pp.reply + 4, v, 4);
    } else if (c == 0x46 && b == 0) {
      const uint8_t v[4] = {0x01, 0x02, 0x00, 0x0A};
      std::memcpy(pp.reply + 4, v, 4);
    } else if (c == 0x47 && b != 0) {
      std::memset(pp.reply + 4, 0, 4);
    } else if (c == 0x4C && b == 1) {
      pp.reply[4] = 3;
    } else if (c == 0x4C && b == 0) {
      pp.reply[5] = 4;
    }
  }
  if (c == 0x4D && i >= 2 && i <= 7) s.rumble_map[p][i - 2] = b;
  // Each poll parameter is routed by map entry i - 2: 0 feeds motor0 or the JogCon force, 1 feeds
  // motor1, and other values such as the initial 0xFF discard it. With a map starting 01 00,
  // parameter 2 goes to motor1 and parameter 3 to motor0. A 4-byte digital reply ends at parameter
  // 3, so later entries are not reached.
  if (c == 0x42 && i >= 2 && i <= 7 && s.type[p] != 3) {
    const uint8_t m = s.rumble_map[p][i - 2];
    if (s.type[p] == 2 && m == 0)
      s.jog_force[p] = static_cast<uint8_t>(b >> 4);
    else if (m == 0)
      s.motor0[p] = b;
    else if (m == 1)
      s.motor1[p] = b;
  }
  if (!g_pad.config_answer) {
    if (c == 0x43 && i == 2) s.config_mode[p] = b == 1 ? 1 : 0;
    if (c == 0x44 && i == 2) {
      // Reached only in configuration mode, because build_reply refuses 0x44 outside it. Value 1
      // selects analog or JogCon, whichever analog_type holds.
      s.type[p] = b == 1 ? s.analog_type[p] : 0;
      // The game's choice overrides a host request still waiting.
      s.requested[p] = 0xFF;
    }
    if (c == 0x44 && i == 3) {
      if (b == 2) s.lock[p] = 0;
      if (b == 3) s.lock[p] = 1;
    }
  }
}

}  // namespace

namespace sio_detail {

PadProtocol& pad_protocol() { return g_pad.proto; }
PsxPadPortState& pad_ports() { return g_pad.ports; }
uint8_t& pad_config_answer() { return g_pad.config_answer; }

// Leaves selected_port and the reply bytes alone; the next exchange sets both before using them.
void pad_protocol_clear() {
  g_pad.proto.state = 0;
  g_pad.proto.command = 0;
  g_pad.proto.length = 0;
  g_pad.proto.index = 0;
}

// Leaves config_answer and analog_override alone, so those settings outlive a power-on. Both ports
// come up disconnected, as digital pads with no buttons pressed (a released button is a 1 bit) and
// centred sticks.
void pad_power_on() {
  PsxPadPortState& s = g_pad.ports;
  for (int p = 0; p < 2; ++p) {
    s.buttons[p] = 0xFFFF;
    std::memset(s.analog[p], 0x80, 4);
    std::memset(s.negcon[p], 0, 3);
    s.type[p] = 0;
    s.requested[p] = 0xFF;
    s.analog_type[p] = 1;
    s.dualshock[p] = 1;
    s.config_mode[p] = 0;
    s.lock[p] = 0;
    std::memset(s.rumble_map[p], 0xFF, 6);
    clear_motors(p);
    clear_jog(p);
  }
  s.connected = 0;
  pad_protocol_clear();
  std::memset(g_pad.proto.reply, 0, sizeof g_pad.proto.reply);
  g_pad.proto.selected_port = -1;
}

}  // namespace sio_detail

extern "C" {

void psx_pad_step(uint8_t byte) {
  sio_detail::PadProtocol& pp = g_pad.proto;
  switch (pp.state) {
    case 0: {
      apply_requests();
      const uint32_t port = sio_detail::selection_port();
      if (byte == 0x01 && port < 2 && (g_pad.ports.connected & (1u << port))) {
        pp.selected_port = static_cast<int32_t>(port);
        pp.state = 1;
        sio_detail::answer(0xFF, true);
      } else {
        end_exchange(0xFF);
      }
      break;
    }
    case 1:
      command_byte(byte);
      break;
    default: {
      const uint8_t i = pp.index;
      parameter_byte(byte, i);
      if (i < pp.length && i < sizeof pp.reply) {
        pp.index = static_cast<uint8_t>(i + 1);
        // The last byte goes out unacknowledged. With length 4, indexes 1 and 2 are acknowledged
        // and index 3 ends the exchange.
        if (pp.index >= pp.length)
          end_exchange(pp.reply[i]);
        else
          sio_detail::answer(pp.reply[i], true);
      } else {
        end_exchange(0xFF);
      }
      break;
    }
  }
}

void psx_pad_set_buttons(int port, uint16_t buttons) {
  if (valid_port(port)) g_pad.ports.buttons[port] = buttons;
}

void psx_pad_set_sticks(int port, const uint8_t analog[4]) {
  if (valid_port(port) && analog) std::memcpy(g_pad.ports.analog[port], analog, 4);
}

void psx_pad_set_negcon(int port, const uint8_t axes[3]) {
  if (valid_port(port) && axes) std::memcpy(g_pad.ports.negcon[port], axes, 3);
}

void psx_pad_set_connected(int port, int on) {
  if (!valid_port(port)) return;
  if (on) {
    g_pad.ports.connected |= static_cast<uint8_t>(1u << port);
  } else {
    g_pad.ports.connected &= static_cast<uint8_t>(~(1u << port));
    clear_motors(port);
    clear_jog(port);
  }
}

void psx_pad_set_dualshock(int port, int on) {
  if (!valid_port(port)) return;
  g_pad.ports.dualshock[port] = on ? 1 : 0;
  if (!on) {
    // Cleared here because the 0x43 that would leave configuration mode is no longer answered.
    g_pad.ports.config_mode[port] = 0;
    clear_motors(port);
  }
}

// Takes effect at once, whatever the lock or configuration mode. The new type is never 3, so only
// leaving negCon drops the session.
void psx_pad_set_mode(int port, int analog, const uint8_t sticks[4]) {
  if (!valid_port(port)) return;
  const uint8_t type = analog ? 1 : 0;
  const uint8_t old = g_pad.ports.type[port];
  if (type != old) clear_jog(port);
  if (old == 3) clear_dualshock_session(port);
  if (analog) g_pad.ports.analog_type[port] = 1;
  g_pad.ports.type[port] = type;
  g_pad.ports.requested[port] = 0xFF;
  if (sticks) std::memcpy(g_pad.ports.analog[port], sticks, 4);
}

void psx_pad_set_type(int port, int type, const uint8_t sticks[4]) {
  if (!valid_port(port)) return;
  const uint8_t t = (type < 0 || type > 3) ? 0 : static_cast<uint8_t>(type);
  if (t == 2) g_pad.ports.dualshock[port] = 1;
  change_type(port, t);
  if (sticks) std::memcpy(g_pad.ports.analog[port], sticks, 4);
}

void psx_pad_request_type(int port, int type) {
  if (!valid_port(port)) return;
  const uint8_t t = (type < 0 || type > 3) ? 0 : static_cast<uint8_t>(type);
  if (t == 2) g_pad.ports.dualshock[port] = 1;
  // Asking for the current type cancels an earlier request: with type 1 and a pending 2, asking
  // for 1 stores 0xFF.
  g_pad.ports.requested[port] = t == g_pad.ports.type[port] ? 0xFF : t;
}

void psx_pad_reset_protocol(void) {
  sio_detail::pad_power_on();
  // Has to follow pad_power_on, which marks both ports disconnected.
  g_pad.ports.connected = 3;
  sio_detail::pad_device_dropped();
}

// Clears configuration mode on both ports, because parameter_byte stops changing it while
// config_answer is on and it would otherwise stay set.
void psx_pad_set_config_answer(int on) {
  g_pad.config_answer = on ? 1 : 0;
  g_pad.ports.config_mode[0] = 0;
  g_pad.ports.config_mode[1] = 0;
}

int psx_pad_config_answer(void) { return g_pad.config_answer; }

void psx_pad_set_analog_override(int on) { g_pad.analog_override = on ? 1 : 0; }
int psx_pad_analog_override(void) { return g_pad.analog_override; }
int psx_pad_mode_forced(int) { return 0; }
void psx_pad_set_option_stub(int) {}

// Reports zeros for an invalid port or a disconnected pad; either pointer may be null.
uint8_t psx_pad_get_rumble(int port, uint8_t* motor0, uint8_t* motor1) {
  uint8_t m0 = 0, m1 = 0;
  if (valid_port(port) && (g_pad.ports.connected & (1u << port))) {
    m0 = g_pad.ports.motor0[port];
    m1 = g_pad.ports.motor1[port];
  }
  if (motor0) *motor0 = m0;
  if (motor1) *motor1 = m1;
  return m0;
}

uint16_t psx_pad_get_buttons(int port) { return valid_port(port) ? g_pad.ports.buttons[port] : 0xFFFF; }
uint16_t psx_pad_buttons(void) { return g_pad.ports.buttons[0]; }
int psx_pad_connected(int port) {
  return valid_port(port) && (g_pad.ports.connected & (1u << port)) ? 1 : 0;
}
int psx_pad_get_type(int port) { return valid_port(port) ? g_pad.ports.type[port] : 0; }
int psx_pad_mode_locked(int port) { return valid_port(port) ? g_pad.ports.lock[port] : 0; }

void psx_pad_get_sticks(int port, uint8_t out[4]) {
  if (!out) return;
  if (valid_port(port))
    std::memcpy(out, g_pad.ports.analog[port], 4);
  else
    std::memset(out, 0x80, 4);
}

void psx_pad_get_negcon(int port, uint8_t out[3]) {
  if (!out) return;
  if (valid_port(port))
    std::memcpy(out, g_pad.ports.negcon[port], 3);
  else
    std::memset(out, 0, 3);
}

}  // extern "C"
