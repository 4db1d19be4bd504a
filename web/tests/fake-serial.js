// A stand-in for the Web Serial API, injected into the page before its
// scripts run: navigator.serial.requestPort() hands out a port whose
// readable stream delivers the text in window.__fakeSerialText in chunks cut
// at arbitrary byte boundaries (lines arrive split, as they do from a UART),
// a few chunks per animation frame, so the page sees readings arrive over
// time. The test reads window.__fakeSerial for what the page did with it.
(() => {
  const record = { opened: null, closed: false, chunks: 0 };
  window.__fakeSerial = record;
  class FakePort {
    async open(options) {
      record.opened = options;
      const bytes = new TextEncoder().encode(window.__fakeSerialText ?? '');
      let offset = 0;
      let size = 1;
      this.readable = new ReadableStream({
        pull(controller) {
          return new Promise((resolve) => setTimeout(() => {
            if (offset >= bytes.length) {
              controller.close();
            } else {
              // Chunk sizes cycle through 1..4093 bytes.
              size = (size * 7 + 3) % 4093 + 1;
              controller.enqueue(bytes.slice(offset, offset + size));
              offset += size;
              record.chunks += 1;
            }
            resolve();
          }, 0));
        },
      });
      this.writable = new WritableStream();
    }
    async close() { record.closed = true; }
    getInfo() { return { usbVendorId: 0x1209, usbProductId: 0x0001 }; }
  }
  const serial = {
    async requestPort() { return new FakePort(); },
    async getPorts() { return []; },
    addEventListener() {},
    removeEventListener() {},
  };
  Object.defineProperty(Navigator.prototype, 'serial', { get: () => serial, configurable: true });
})();
