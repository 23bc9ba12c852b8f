// Controllers on the two serial ports: the port state the host fills in
// (buttons, sticks, type, connection) and reads back (rumble), and the
// byte protocol the serial port routes to a selected pad.
#pragma once
#include <cstdint>

// Per-port state, index = port 0 or 1.
struct PsxPadPortState {
  uint16_t buttons[2];     // wire order, active low
  uint8_t analog[2][4];    // analog bytes 0..3 as the host delivers them
  uint8_t negcon[2][3];    // negCon axis bytes
  uint8_t type[2];         // 0 digital, 1 analog, 2 JogCon, 3 negCon
  uint8_t requested[2];    // type change waiting for the next poll, 0xFF none
  uint8_t analog_type[2];  // type that command 0x44 switches to (1 or 2)
  uint8_t dualshock[2];    // commands other than 0x42 are answered
  uint8_t config_mode[2];
  uint8_t lock[2];
  uint8_t rumble_map[2][6];  // 0 motor 0, 1 motor 1, 0xFF none
  uint8_t motor0[2], motor1[2];
  uint8_t jog_position[2];  // previous signed dial position
  uint8_t jog_force[2];     // force nibble from the game
  uint8_t connected;        // bit per port
};

extern "C" {
// One byte of a pad exchange (from the serial port's routing).
void psx_pad_step(uint8_t byte);

void psx_pad_set_buttons(int port, uint16_t buttons);
void psx_pad_set_sticks(int port, const uint8_t analog[4]);
void psx_pad_set_negcon(int port, const uint8_t axes[3]);
void psx_pad_set_connected(int port, int on);
void psx_pad_set_dualshock(int port, int on);
void psx_pad_set_mode(int port, int analog, const uint8_t sticks[4]);
void psx_pad_set_type(int port, int type, const uint8_t sticks[4]);
void psx_pad_request_type(int port, int type);
void psx_pad_reset_protocol(void);
void psx_pad_set_config_answer(int on);
int psx_pad_config_answer(void);
void psx_pad_set_analog_override(int on);
int psx_pad_analog_override(void);
int psx_pad_mode_forced(int port);
void psx_pad_set_option_stub(int on);

uint8_t psx_pad_get_rumble(int port, uint8_t* motor0, uint8_t* motor1);
uint16_t psx_pad_get_buttons(int port);
uint16_t psx_pad_buttons(void);
int psx_pad_connected(int port);
int psx_pad_get_type(int port);
int psx_pad_mode_locked(int port);
void psx_pad_get_sticks(int port, uint8_t out[4]);
void psx_pad_get_negcon(int port, uint8_t out[3]);
}
