// Placeholder page until the board lands: shows whether the service answers.
const status = document.getElementById('status');

async function check() {
  try {
    const reply = await fetch('/health', { cache: 'no-store' });
    const body = await reply.json();
    status.textContent = body.ok ? `Service ${body.product} ${body.version} is running.` : 'Service answered with a problem.';
  } catch {
    status.textContent = 'The kitchen service cannot be reached.';
  }
}

check();
