// The 3D view: raw and calibrated readings as point clouds around the
// reference sphere, in sensor axes (z drawn up), with the empty coverage
// bins marked on the sphere. Rotated by dragging or the arrow keys, zoomed
// by the wheel or + / −. It draws only when something changes.
import * as THREE from 'three';
import { binOutline } from './coverage.js';

const COLOURS = { raw: 0xd9731a, calibrated: 0x1f6fd1, sphere: 0x2e9e4f, gap: 0xc62828 };

function webglAvailable() {
  try {
    const canvas = document.createElement('canvas');
    return !!(canvas.getContext('webgl2') || canvas.getContext('webgl'));
  } catch {
    return false;
  }
}

function pointsObject(flat, colour, size) {
  const geometry = new THREE.BufferGeometry();
  geometry.setAttribute('position', new THREE.Float32BufferAttribute(flat, 3));
  const material = new THREE.PointsMaterial({ color: colour, size, sizeAttenuation: false });
  return new THREE.Points(geometry, material);
}

// A spherical patch over one bin (z band × azimuth sector) at radius r.
function binPatch(bin, radius) {
  const { zLow, zHigh, azimuthLow, azimuthHigh } = binOutline(bin);
  const steps = 4;
  const vertices = [];
  const at = (z, a) => {
    const s = Math.sqrt(Math.max(0, 1 - z * z));
    return [radius * s * Math.cos(a), radius * s * Math.sin(a), radius * z];
  };
  for (let i = 0; i < steps; i++) {
    for (let j = 0; j < steps; j++) {
      const z0 = zLow + ((zHigh - zLow) * i) / steps, z1 = zLow + ((zHigh - zLow) * (i + 1)) / steps;
      const a0 = azimuthLow + ((azimuthHigh - azimuthLow) * j) / steps;
      const a1 = azimuthLow + ((azimuthHigh - azimuthLow) * (j + 1)) / steps;
      const p00 = at(z0, a0), p01 = at(z0, a1), p10 = at(z1, a0), p11 = at(z1, a1);
      vertices.push(...p00, ...p01, ...p11, ...p00, ...p11, ...p10);
    }
  }
  const geometry = new THREE.BufferGeometry();
  geometry.setAttribute('position', new THREE.Float32BufferAttribute(vertices, 3));
  return geometry;
}

export class ReadingsView {
  constructor(container) {
    this.container = container;
    this.yaw = -0.6;
    this.pitch = 0.35;
    this.distance = 3.4;
    this.radius = 1;
    this.layers = {};
    if (!webglAvailable()) {
      container.textContent = 'This browser cannot draw WebGL, so the 3D view is off; the verdict, '
        + 'coverage map, report and downloads are complete.';
      container.classList.add('no-webgl');
      this.renderer = null;
      return;
    }
    this.renderer = new THREE.WebGLRenderer({ antialias: true, preserveDrawingBuffer: true });
    this.renderer.setPixelRatio(Math.min(window.devicePixelRatio || 1, 2));
    container.appendChild(this.renderer.domElement);
    this.scene = new THREE.Scene();
    this.camera = new THREE.PerspectiveCamera(40, 1, 0.01, 100);
    // Sensor axes inside a group turned so that sensor z is drawn up.
    this.world = new THREE.Group();
    this.world.rotation.x = -Math.PI / 2;
    this.scene.add(this.world);
    this.axes = new THREE.AxesHelper(1.35);
    this.world.add(this.axes);
    this.sphere = new THREE.LineSegments(
      new THREE.WireframeGeometry(new THREE.SphereGeometry(1, 24, 12)),
      new THREE.LineBasicMaterial({ color: COLOURS.sphere, transparent: true, opacity: 0.45 }));
    this.sphere.rotation.x = Math.PI / 2;  // poles on sensor z
    this.world.add(this.sphere);
    this.labels = ['x', 'y', 'z'].map((name) => {
      const label = document.createElement('span');
      label.className = 'axis';
      label.textContent = `+${name}`;
      container.appendChild(label);
      return label;
    });
    this.bindControls();
    new ResizeObserver(() => this.resize()).observe(container);
    this.resize();
  }

  bindControls() {
    const element = this.container;
    let dragging = null;
    element.addEventListener('pointerdown', (e) => {
      dragging = { x: e.clientX, y: e.clientY };
      element.setPointerCapture(e.pointerId);
    });
    element.addEventListener('pointermove', (e) => {
      if (!dragging) return;
      this.turn((e.clientX - dragging.x) * 0.01, (e.clientY - dragging.y) * 0.01);
      dragging = { x: e.clientX, y: e.clientY };
    });
    element.addEventListener('pointerup', () => { dragging = null; });
    element.addEventListener('wheel', (e) => {
      e.preventDefault();
      this.zoom(e.deltaY > 0 ? 1.1 : 1 / 1.1);
    }, { passive: false });
    element.addEventListener('keydown', (e) => {
      const step = 0.12;
      const actions = {
        ArrowLeft: () => this.turn(-step, 0), ArrowRight: () => this.turn(step, 0),
        ArrowUp: () => this.turn(0, -step), ArrowDown: () => this.turn(0, step),
        '+': () => this.zoom(1 / 1.1), '=': () => this.zoom(1 / 1.1), '-': () => this.zoom(1.1),
        Home: () => this.resetView(),
      };
      if (actions[e.key]) {
        e.preventDefault();
        actions[e.key]();
      }
    });
  }

  turn(dYaw, dPitch) {
    this.yaw += dYaw;
    this.pitch = Math.max(-1.5, Math.min(1.5, this.pitch + dPitch));
    this.render();
  }

  zoom(factor) {
    this.distance = Math.max(1.2, Math.min(12, this.distance * factor));
    this.render();
  }

  resetView() {
    this.yaw = -0.6;
    this.pitch = 0.35;
    this.distance = 3.4;
    this.render();
  }

  resize() {
    if (!this.renderer) return;
    const width = this.container.clientWidth || 400;
    const height = this.container.clientHeight || 400;
    this.renderer.setSize(width, height, false);
    this.renderer.domElement.style.width = '100%';
    this.renderer.domElement.style.height = '100%';
    this.camera.aspect = width / height;
    this.camera.updateProjectionMatrix();
    this.render();
  }

  // Replaces a named point cloud (flat x, y, z list), drawn at scale/radius
  // so that the reference sphere is the unit sphere on screen.
  setPoints(name, flat, colourName) {
    if (!this.renderer) return;
    if (this.layers[name]) {
      this.world.remove(this.layers[name]);
      this.layers[name].geometry.dispose();
    }
    const scaled = new Float32Array(flat.length);
    for (let i = 0; i < flat.length; i++) scaled[i] = flat[i] / this.radius;
    const cloud = pointsObject(scaled, COLOURS[colourName], name === 'calibrated' ? 3 : 2.5);
    this.layers[name] = cloud;
    this.world.add(cloud);
    this.render();
  }

  // Radius of the reference sphere in the readings' unit.
  setRadius(radius) {
    this.radius = radius > 0 && Number.isFinite(radius) ? radius : 1;
  }

  setEmptyBins(bins) {
    if (!this.renderer) return;
    if (this.gaps) {
      this.world.remove(this.gaps);
      this.gaps.children.forEach((child) => child.geometry.dispose());
    }
    this.gaps = new THREE.Group();
    const material = new THREE.MeshBasicMaterial({
      color: COLOURS.gap, transparent: true, opacity: 0.35, side: THREE.DoubleSide, depthWrite: false });
    for (const bin of bins) this.gaps.add(new THREE.Mesh(binPatch(bin, 1.0), material));
    this.world.add(this.gaps);
    this.render();
  }

  setVisible(name, visible) {
    const object = name === 'gaps' ? this.gaps : this.layers[name];
    if (object) object.visible = visible;
    this.render();
  }

  clear() {
    for (const name of Object.keys(this.layers)) {
      this.world.remove(this.layers[name]);
      this.layers[name].geometry.dispose();
    }
    this.layers = {};
    this.setEmptyBins([]);
  }

  render() {
    if (!this.renderer) return;
    const { camera } = this;
    camera.position.set(
      this.distance * Math.cos(this.pitch) * Math.sin(this.yaw),
      this.distance * Math.sin(this.pitch),
      this.distance * Math.cos(this.pitch) * Math.cos(this.yaw));
    camera.lookAt(0, 0, 0);
    this.renderer.render(this.scene, camera);
    // Axis labels follow the tips of the axes.
    const width = this.container.clientWidth, height = this.container.clientHeight;
    const tips = [[1.45, 0, 0], [0, 1.45, 0], [0, 0, 1.45]];
    tips.forEach((tip, k) => {
      const p = new THREE.Vector3(...tip).applyMatrix4(this.world.matrixWorld).project(camera);
      this.labels[k].style.left = `${((p.x + 1) / 2) * width}px`;
      this.labels[k].style.top = `${((1 - p.y) / 2) * height}px`;
    });
  }
}
