SELECT o.id, o.amount, o.created_at, c.name, c.country
FROM orders o
JOIN customers c ON c.id = o.customer_id
WHERE o.region = 42 AND o.channel = 42
ORDER BY o.amount DESC, o.created_at;
