// A small viewer of GLB models (the 3D conversion's output): the scene's
// triangles with their material colours, lit from the camera, turned by
// dragging and brought nearer by the wheel. The model is parsed here; no
// outside code is loaded. Without WebGL the caller shows a picture instead.

const GLB_MAGIC = 0x46546c67, CHUNK_JSON = 0x4e4f534a, CHUNK_BIN = 0x004e4942;
const COMPONENTS = { SCALAR: 1, VEC2: 2, VEC3: 3, VEC4: 4, MAT4: 16 };
const ARRAYS = { 5120: Int8Array, 5121: Uint8Array, 5122: Int16Array, 5123: Uint16Array, 5125: Uint32Array, 5126: Float32Array };
const MAX_TRIANGLES = 4_000_000;

export class ModelError extends Error {}

// Whether this window can draw with WebGL at all.
export function webglAvailable() {
  try {
    const canvas = document.createElement("canvas");
    return Boolean(canvas.getContext("webgl"));
  } catch {
    return false;
  }
}

// { json, bin } of a GLB file; every length is checked against the buffer.
export function parseGlb(buffer) {
  const view = new DataView(buffer);
  if (buffer.byteLength < 20 || view.getUint32(0, true) !== GLB_MAGIC) throw new ModelError("The file is not a GLB model.");
  if (view.getUint32(4, true) !== 2) throw new ModelError("Only version 2 GLB models can be shown.");
  const total = Math.min(view.getUint32(8, true), buffer.byteLength);
  let json = null, bin = null;
  for (let at = 12; at + 8 <= total;) {
    const length = view.getUint32(at, true), type = view.getUint32(at + 4, true);
    const start = at + 8;
    if (start + length > total) throw new ModelError("The GLB model is cut short.");
    if (type === CHUNK_JSON && !json) json = JSON.parse(new TextDecoder().decode(new Uint8Array(buffer, start, length)));
    else if (type === CHUNK_BIN && !bin) bin = new Uint8Array(buffer, start, length);
    at = start + ((length + 3) & ~3);
  }
  if (!json) throw new ModelError("The GLB model has no scene description.");
  return { json, bin };
}

function accessorData(model, index) {
  const { json, bin } = model;
  const accessor = json.accessors?.[index];
  if (!accessor) throw new ModelError(`The model names a missing accessor ${index}.`);
  const width = COMPONENTS[accessor.type], Type = ARRAYS[accessor.componentType];
  if (!width || !Type) throw new ModelError("The model holds an accessor of an unknown kind.");
  const out = new Float64Array(accessor.count * width);
  if (accessor.bufferView === undefined) return { data: out, width };
  const bufferView = json.bufferViews?.[accessor.bufferView];
  if (!bufferView || (bufferView.buffer ?? 0) !== 0 || !bin) throw new ModelError("The model's data is not inside the GLB file.");
  const size = Type.BYTES_PER_ELEMENT;
  const stride = bufferView.byteStride || width * size;
  const base = (bufferView.byteOffset || 0) + (accessor.byteOffset || 0);
  const end = base + (accessor.count ? stride * (accessor.count - 1) + width * size : 0);
  if (end > (bufferView.byteOffset || 0) + bufferView.byteLength || bin.byteOffset + end > bin.buffer.byteLength || end > bin.byteLength)
    throw new ModelError("The model's data runs past its buffer.");
  const view = new DataView(bin.buffer, bin.byteOffset);
  const read = {
    5120: (o) => view.getInt8(o), 5121: (o) => view.getUint8(o), 5122: (o) => view.getInt16(o, true),
    5123: (o) => view.getUint16(o, true), 5125: (o) => view.getUint32(o, true), 5126: (o) => view.getFloat32(o, true),
  }[accessor.componentType];
  for (let i = 0; i < accessor.count; i++)
    for (let c = 0; c < width; c++) out[i * width + c] = read(base + i * stride + c * size);
  return { data: out, width };
}

// Column-major 4x4 matrices.
function multiply(a, b) {
  const out = new Float64Array(16);
  for (let c = 0; c < 4; c++)
    for (let r = 0; r < 4; r++) {
      let v = 0;
      for (let k = 0; k < 4; k++) v += a[k * 4 + r] * b[c * 4 + k];
      out[c * 4 + r] = v;
    }
  return out;
}

function nodeMatrix(node) {
  if (Array.isArray(node.matrix) && node.matrix.length === 16) return Float64Array.from(node.matrix);
  const [tx, ty, tz] = node.translation || [0, 0, 0];
  const [x, y, z, w] = node.rotation || [0, 0, 0, 1];
  const [sx, sy, sz] = node.scale || [1, 1, 1];
  return Float64Array.from([
    (1 - 2 * (y * y + z * z)) * sx, 2 * (x * y + z * w) * sx, 2 * (x * z - y * w) * sx, 0,
    2 * (x * y - z * w) * sy, (1 - 2 * (x * x + z * z)) * sy, 2 * (y * z + x * w) * sy, 0,
    2 * (x * z + y * w) * sz, 2 * (y * z - x * w) * sz, (1 - 2 * (x * x + y * y)) * sz, 0,
    tx, ty, tz, 1,
  ]);
}

const IDENTITY = Float64Array.from([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]);

// The scene's triangles in world space: positions, normals and colours per
// corner, with the bounds. Points and lines are left out.
export function sceneTriangles(model) {
  const { json } = model;
  const positions = [], normals = [], colours = [];
  let triangles = 0;
  const min = [Infinity, Infinity, Infinity], max = [-Infinity, -Infinity, -Infinity];
  const sceneIndex = json.scene ?? 0;
  const roots = json.scenes?.[sceneIndex]?.nodes ?? (json.nodes || []).map((_, i) => i);
  const visited = new Set();
  const visit = (index, parent) => {
    const node = json.nodes?.[index];
    if (!node || visited.has(index)) return;
    visited.add(index);
    const world = multiply(parent, nodeMatrix(node));
    if (node.mesh !== undefined) addMesh(json.meshes?.[node.mesh], world);
    for (const child of node.children || []) visit(child, world);
  };
  const addMesh = (mesh, m) => {
    for (const primitive of mesh?.primitives || []) {
      if ((primitive.mode ?? 4) !== 4 || primitive.attributes?.POSITION === undefined) continue;
      const pos = accessorData(model, primitive.attributes.POSITION);
      const nor = primitive.attributes.NORMAL !== undefined ? accessorData(model, primitive.attributes.NORMAL) : null;
      const order = primitive.indices !== undefined ? accessorData(model, primitive.indices).data : null;
      const corners = order ? order.length : pos.data.length / 3;
      const colour = json.materials?.[primitive.material]?.pbrMetallicRoughness?.baseColorFactor || [0.75, 0.75, 0.78, 1];
      triangles += Math.floor(corners / 3);
      if (triangles > MAX_TRIANGLES) throw new ModelError("The model has too many triangles to show here.");
      const world = [];
      const usable = corners - (corners % 3);
      for (let i = 0; i < usable; i++) {
        const v = order ? order[i] : i;
        if (v * 3 + 2 >= pos.data.length) throw new ModelError("The model's triangles name missing points.");
        const x = pos.data[v * 3], y = pos.data[v * 3 + 1], z = pos.data[v * 3 + 2];
        const p = [m[0] * x + m[4] * y + m[8] * z + m[12], m[1] * x + m[5] * y + m[9] * z + m[13], m[2] * x + m[6] * y + m[10] * z + m[14]];
        for (let c = 0; c < 3; c++) {
          if (Number.isFinite(p[c])) {
            min[c] = Math.min(min[c], p[c]);
            max[c] = Math.max(max[c], p[c]);
          }
        }
        positions.push(...p);
        world.push(p);
        if (nor && v * 3 + 2 < nor.data.length) {
          const a = nor.data[v * 3], b = nor.data[v * 3 + 1], c = nor.data[v * 3 + 2];
          normals.push(m[0] * a + m[4] * b + m[8] * c, m[1] * a + m[5] * b + m[9] * c, m[2] * a + m[6] * b + m[10] * c);
        } else normals.push(NaN, NaN, NaN);
        colours.push(colour[0], colour[1], colour[2]);
      }
      // Corners without a normal take their triangle's face normal.
      for (let t = 0; t + 2 < world.length; t += 3) {
        const base = normals.length - world.length * 3 + t * 3;
        if (!Number.isNaN(normals[base])) continue;
        const [a, b, c] = [world[t], world[t + 1], world[t + 2]];
        const u = [b[0] - a[0], b[1] - a[1], b[2] - a[2]], w = [c[0] - a[0], c[1] - a[1], c[2] - a[2]];
        const n = [u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]];
        for (let k = 0; k < 3; k++) normals.splice(base + k * 3, 3, ...n);
      }
    }
  };
  for (const root of roots) visit(root, IDENTITY);
  return { positions: new Float32Array(positions), normals: new Float32Array(normals), colours: new Float32Array(colours), triangles, min, max };
}

const VERTEX = `
attribute vec3 position; attribute vec3 normal; attribute vec3 colour;
uniform mat4 view; uniform mat4 projection;
varying vec3 shade; varying vec3 facing;
void main() {
  gl_Position = projection * view * vec4(position, 1.0);
  facing = mat3(view) * normal;
  shade = colour;
}`;
const FRAGMENT = `
precision mediump float;
varying vec3 shade; varying vec3 facing;
void main() {
  float light = length(facing) > 0.0 ? abs(normalize(facing).z) : 1.0;
  gl_FragColor = vec4(shade * (0.3 + 0.7 * light), 1.0);
}`;

function compile(gl, type, source) {
  const shader = gl.createShader(type);
  gl.shaderSource(shader, source);
  gl.compileShader(shader);
  if (!gl.getShaderParameter(shader, gl.COMPILE_STATUS)) throw new ModelError("The 3D view could not be prepared.");
  return shader;
}

function perspective(fovy, aspect, near, far) {
  const f = 1 / Math.tan(fovy / 2), range = near - far;
  return new Float32Array([f / aspect, 0, 0, 0, 0, f, 0, 0, 0, 0, (far + near) / range, -1, 0, 0, (2 * far * near) / range, 0]);
}

// The camera on a sphere around the model's centre, looking at it.
function orbit(centre, distance, yaw, pitch) {
  const cy = Math.cos(yaw), sy = Math.sin(yaw), cp = Math.cos(pitch), sp = Math.sin(pitch);
  const eye = [centre[0] + distance * cp * sy, centre[1] + distance * sp, centre[2] + distance * cp * cy];
  const f = [centre[0] - eye[0], centre[1] - eye[1], centre[2] - eye[2]].map((v) => v / distance);
  let s = [f[1] * 0 - f[2] * 1, f[2] * 0 - f[0] * 0, f[0] * 1 - f[1] * 0];
  const sl = Math.hypot(...s) || 1;
  s = s.map((v) => v / sl);
  const u = [s[1] * f[2] - s[2] * f[1], s[2] * f[0] - s[0] * f[2], s[0] * f[1] - s[1] * f[0]];
  const dot = (a, b) => a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
  return new Float32Array([s[0], u[0], -f[0], 0, s[1], u[1], -f[1], 0, s[2], u[2], -f[2], 0, -dot(s, eye), -dot(u, eye), dot(f, eye), 1]);
}

// Draws the model into `canvas` and keeps it turnable; returns what was drawn.
export function showModel(canvas, buffer) {
  const scene = sceneTriangles(parseGlb(buffer));
  if (!scene.triangles) throw new ModelError("The model has no triangles to show.");
  const gl = canvas.getContext("webgl", { preserveDrawingBuffer: true, antialias: true });
  if (!gl) throw new ModelError("This window cannot draw 3D views.");
  const program = gl.createProgram();
  gl.attachShader(program, compile(gl, gl.VERTEX_SHADER, VERTEX));
  gl.attachShader(program, compile(gl, gl.FRAGMENT_SHADER, FRAGMENT));
  gl.linkProgram(program);
  if (!gl.getProgramParameter(program, gl.LINK_STATUS)) throw new ModelError("The 3D view could not be prepared.");
  gl.useProgram(program);
  for (const [name, data] of [["position", scene.positions], ["normal", scene.normals], ["colour", scene.colours]]) {
    const buffer = gl.createBuffer();
    gl.bindBuffer(gl.ARRAY_BUFFER, buffer);
    gl.bufferData(gl.ARRAY_BUFFER, data, gl.STATIC_DRAW);
    const at = gl.getAttribLocation(program, name);
    gl.enableVertexAttribArray(at);
    gl.vertexAttribPointer(at, 3, gl.FLOAT, false, 0, 0);
  }
  const finite = scene.min.every(Number.isFinite) && scene.max.every(Number.isFinite);
  const centre = finite ? scene.min.map((v, i) => (v + scene.max[i]) / 2) : [0, 0, 0];
  const radius = finite ? Math.max(Math.hypot(...scene.max.map((v, i) => v - scene.min[i])) / 2, 1e-6) : 1;
  const camera = { yaw: 0.6, pitch: 0.45, distance: radius * 2.6 };
  const viewAt = gl.getUniformLocation(program, "view"), projectionAt = gl.getUniformLocation(program, "projection");
  gl.enable(gl.DEPTH_TEST);
  const draw = () => {
    const width = canvas.clientWidth || 480, height = canvas.clientHeight || 360;
    const ratio = window.devicePixelRatio || 1;
    if (canvas.width !== Math.round(width * ratio) || canvas.height !== Math.round(height * ratio)) {
      canvas.width = Math.round(width * ratio);
      canvas.height = Math.round(height * ratio);
    }
    gl.viewport(0, 0, canvas.width, canvas.height);
    gl.clearColor(0.13, 0.14, 0.16, 1);
    gl.clear(gl.COLOR_BUFFER_BIT | gl.DEPTH_BUFFER_BIT);
    gl.uniformMatrix4fv(viewAt, false, orbit(centre, camera.distance, camera.yaw, camera.pitch));
    gl.uniformMatrix4fv(projectionAt, false, perspective(0.8, canvas.width / canvas.height, radius * 0.01, radius * 20));
    gl.drawArrays(gl.TRIANGLES, 0, scene.positions.length / 3);
  };
  let drag = null;
  canvas.addEventListener("pointerdown", (e) => {
    drag = { x: e.clientX, y: e.clientY };
    canvas.setPointerCapture(e.pointerId);
  });
  canvas.addEventListener("pointermove", (e) => {
    if (!drag) return;
    camera.yaw -= (e.clientX - drag.x) * 0.01;
    camera.pitch = Math.max(-1.5, Math.min(1.5, camera.pitch + (e.clientY - drag.y) * 0.01));
    drag = { x: e.clientX, y: e.clientY };
    requestAnimationFrame(draw);
  });
  canvas.addEventListener("pointerup", () => { drag = null; });
  canvas.addEventListener("wheel", (e) => {
    e.preventDefault();
    camera.distance = Math.max(radius * 0.2, Math.min(radius * 15, camera.distance * Math.exp(e.deltaY * 0.001)));
    requestAnimationFrame(draw);
  }, { passive: false });
  draw();
  return { triangles: scene.triangles };
}
