/*
 * Firmware side of the page's live mode: stream one CSV line per sample over
 * the serial port. The page reads the header line for the column names (the
 * same names as a log), then one line per sample:
 *
 *   mag_x,mag_y,mag_z,acc_x,acc_y,acc_z,gyro_x,gyro_y,gyro_z
 *   23.1,-4.2,41.0,0.12,-0.03,9.79,0.010,-0.002,0.031
 *
 * Magnetic readings in any unit (uT here), acceleration as the specific force
 * (pointing up at rest, m/s^2 here), angular rate in rad/s. Add a time column
 * (seconds) or leave out acc/gyro as the board allows; lines starting with
 * '#' are ignored, and a repeated header line is skipped. Only the four
 * functions declared below are the board's; the rest is plain C99.
 */
#include <stdio.h>

/* Board-specific: the serial port as stdout, the sensors, the sample clock. */
void board_serial_init(unsigned long baud);
void board_read_magnetometer(float out_uT[3]);
void board_read_imu(float acc_ms2[3], float gyro_rads[3]);
void board_wait_for_next_sample(void); /* e.g. a 50 Hz timer */

int main(void) {
    float mag[3], acc[3], gyro[3];
    unsigned long sample;
    board_serial_init(115200UL);
    for (sample = 0;; ++sample) {
        /* Resent now and then, so that a page connecting later finds it. */
        if (sample % 500 == 0) {
            printf("mag_x,mag_y,mag_z,acc_x,acc_y,acc_z,gyro_x,gyro_y,gyro_z\n");
        }
        board_read_magnetometer(mag);
        board_read_imu(acc, gyro);
        printf("%.3f,%.3f,%.3f,%.4f,%.4f,%.4f,%.5f,%.5f,%.5f\n", mag[0], mag[1], mag[2], acc[0],
               acc[1], acc[2], gyro[0], gyro[1], gyro[2]);
        board_wait_for_next_sample();
    }
}
